/*
 * Reads nlohmann::json values into typed Results without throwing on a wrong type: each reader
 * checks the type first and returns an error text made from json_unexpected_text. It also writes
 * compact JSON and turns text into JavaScript string literals. All error wording comes from
 * json_unexpected_text and json_invalid_type, so the different messages stay consistent.
 */
#include "base/json.h"

#include "base/format.h"
#include "base/text.h"

namespace mirevo_web {
namespace {

// Debug-style quoting of a string, as the error texts show it.
std::string quoted(const std::string& text) {
  // Escapes only the quote, the backslash, \n, \r and \t. Other control bytes and non-ASCII bytes
  // pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string json_unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_shortest_with_decimal(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Covers the value types not listed above, such as binary and discarded values.
    default:
      return "bytes";
  }
}

std::string json_invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + json_unexpected_text(found) + ", expected " + std::string(expected);
}

Result<std::string> json_as_string(const Json& value) {
  if (!value.is_string()) return unexpected(json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<uint64_t> json_as_u64(const Json& value) {
  // A value stored as a signed integer is refused with "invalid value" and never converted.
  // Example: a stored -1 gives "invalid value: integer `-1`, expected u64", while 1.5 or "3" gives
  // "invalid type".
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    return unexpected("invalid value: " + json_unexpected_text(value) + ", expected u64");
  }
  return unexpected(json_invalid_type(value, "u64"));
}

Result<double> json_as_f64(const Json& value) {
  // is_number also accepts integers, so 3 reads as 3.0. Integers too large for a double are
  // rounded by the conversion.
  if (!value.is_number()) return unexpected(json_invalid_type(value, "f64"));
  return value.get<double>();
}

Result<bool> json_as_bool(const Json& value) {
  if (!value.is_boolean()) return unexpected(json_invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::string json_write(const Json& value) {
  // -1 gives compact output, and false keeps non-ASCII as UTF-8. The replace handler substitutes
  // U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string js_string_literal(std::string_view text) {
  std::string repaired;
  // Repairing first means every byte the loop sees belongs to valid UTF-8, so the loop can work
  // byte by byte.
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reserves about one extra byte per eight input bytes for escapes, plus the two quotes.
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xe2 && at + 2 < text.size() && text[at + 1] == '\x80' &&
               (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) {
      // Line terminators inside string literals only became legal in ES2019.
      out += text[at + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9. Skipping the two continuation
      // bytes keeps them from being copied after the escape.
      at += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace mirevo_web
