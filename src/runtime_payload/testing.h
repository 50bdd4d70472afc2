// The unpacker protocol's pieces that its tests check one by one; the product reaches them only
// through the runs in runtime_payload.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime_payload/runtime_payload.h"

namespace mirevo_web::runtime_payload {

// The member's text when `value` is an object whose member `key` is a JSON string.
Result<std::string, RuntimePayloadError> require_unpack_string_field(const nlohmann::json& value,
                                                                     std::string_view key);

}  // namespace mirevo_web::runtime_payload
