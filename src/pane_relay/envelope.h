// The unit that the relay carries between the host page and a bound pane.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace mirevo_web::pane_relay {

struct RelayEnvelope {
  std::string instance_id;  // "instanceId"
  uint64_t epoch = 0;       // "epoch"
  Json message;             // "message", any value, null included
};

// Reads an object (by exact member names, others skipped) or a three-element array; the
// message is moved out of `value`, not copied. Errors are the JSON reader's texts, e.g.
// "missing field `message`".
Result<RelayEnvelope> deserialize_relay_envelope(Json value);

// Compact {"instanceId":..,"epoch":..,"message":..}; the message is written again by the JSON
// writer, so its white space is gone and object members come in key order.
std::string write_relay_envelope(const RelayEnvelope& envelope);

}  // namespace mirevo_web::pane_relay
