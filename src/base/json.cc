#include "base/json.h"

#include "base/format.h"

namespace mirevo_web {
namespace {

// Debug-style quoting of a string, as the error texts show it.
std::string quoted(const std::string& text) {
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
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    return unexpected("invalid value: " + json_unexpected_text(value) + ", expected u64");
  }
  return unexpected(json_invalid_type(value, "u64"));
}

Result<double> json_as_f64(const Json& value) {
  if (!value.is_number()) return unexpected(json_invalid_type(value, "f64"));
  return value.get<double>();
}

Result<bool> json_as_bool(const Json& value) {
  if (!value.is_boolean()) return unexpected(json_invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::string json_write(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirevo_web
