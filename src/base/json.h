// Typed reads of untrusted JSON values with the reader's error texts that pages receive:
// "invalid type: string \"3\", expected u64", "invalid value: integer `-1`, expected u64".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace mirevo_web {

using Json = nlohmann::json;

// What a value is, in the words of the error texts: null, boolean `true`, integer `3`,
// floating point `1.5`, string "x", sequence, map.
std::string json_unexpected_text(const Json& value);

// "invalid type: {found}, expected {expected}".
std::string json_invalid_type(const Json& found, std::string_view expected);

Result<std::string> json_as_string(const Json& value);
Result<uint64_t> json_as_u64(const Json& value);
Result<double> json_as_f64(const Json& value);
Result<bool> json_as_bool(const Json& value);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string json_write(const Json& value);

// `text` as a JavaScript string literal that evaluates to exactly the same text: quotes,
// backslashes, control characters and U+2028/U+2029 escaped, other UTF-8 kept as it is, invalid
// UTF-8 replaced by U+FFFD (so the literal never holds a lone surrogate).
std::string js_string_literal(std::string_view text);

}  // namespace mirevo_web
