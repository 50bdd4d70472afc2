/*
 * Reads a relay envelope from JSON, given either as an object with named fields or as an array of
 * three elements, and writes one back as an object. Both readers move the message out of the
 * parsed value, which deserialize_relay_envelope took by value. Errors are plain text naming the
 * length, field or type that failed.
 */
#include "pane_relay/envelope.h"

#include <optional>

#include "pane_relay/testing.h"

namespace mirevo_web::pane_relay {
namespace {

std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

Result<RelayEnvelope> from_object(Json& value) {
  std::optional<std::string> instance_id;
  std::optional<uint64_t> epoch;
  std::optional<Json> message;
  // Unknown keys are skipped and a repeated key overwrites the earlier one. A wrongly typed
  // instanceId or epoch fails at once, before any missing field is reported.
  for (auto& [key, member] : value.items()) {
    if (key == "instanceId") {
      auto text = json_as_string(member);
      if (!text) return unexpected(std::move(text).error());
      instance_id = std::move(*text);
    } else if (key == "epoch") {
      auto number = json_as_u64(member);
      if (!number) return unexpected(std::move(number).error());
      epoch = *number;
    } else if (key == "message") {
      message = std::move(member);
    }
  }
  // Only the first missing field is named, in the order instanceId, epoch, message.
  if (!instance_id) return unexpected(missing_field("instanceId"));
  if (!epoch) return unexpected(missing_field("epoch"));
  if (!message) return unexpected(missing_field("message"));
  return RelayEnvelope{std::move(*instance_id), *epoch, std::move(*message)};
}

// Elements are read in order, so a wrong type comes before a short length.
Result<RelayEnvelope> from_array(Json& value) {
  constexpr std::string_view kExpected = "struct RelayEnvelope with 3 elements";
  const size_t length = value.size();
  RelayEnvelope envelope;
  // Each length check reports how many elements were read so far, so ["id"] answers "invalid
  // length 1, expected struct RelayEnvelope with 3 elements".
  if (length < 1) return unexpected(invalid_length(0, kExpected));
  auto text = json_as_string(value[0]);
  if (!text) return unexpected(std::move(text).error());
  envelope.instance_id = std::move(*text);
  if (length < 2) return unexpected(invalid_length(1, kExpected));
  auto number = json_as_u64(value[1]);
  if (!number) return unexpected(std::move(number).error());
  envelope.epoch = *number;
  if (length < 3) return unexpected(invalid_length(2, kExpected));
  envelope.message = std::move(value[2]);
  // Extra elements fail only after all three have been read, and the message gives the full
  // length. For example, four elements answer "invalid length 4, expected fewer elements in
  // array".
  if (length > 3) return unexpected(invalid_length(length, "fewer elements in array"));
  return envelope;
}

}  // namespace

std::string_view relay_envelope_expecting() { return "struct RelayEnvelope"; }

Result<RelayEnvelope> deserialize_relay_envelope(Json value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  // Any JSON kind other than an object or an array fails here.
  return unexpected(json_invalid_type(value, relay_envelope_expecting()));
}

// Fields are always written in the order instanceId, epoch, message, with the epoch as a bare
// decimal.
std::string write_relay_envelope(const RelayEnvelope& envelope) {
  std::string out = "{\"instanceId\":";
  out += json_write(Json(envelope.instance_id));
  out += ",\"epoch\":";
  out += std::to_string(envelope.epoch);
  out += ",\"message\":";
  out += json_write(envelope.message);
  out += '}';
  return out;
}

}  // namespace mirevo_web::pane_relay
