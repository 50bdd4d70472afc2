/*
 * Writes doubles with std::to_chars, which does not follow the locale. NaN and the infinities are
 * handled before the call, so their spelling is set here.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

namespace mirevo_web {

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a double is about 330 characters, the 309 digits of the largest
  // value or the tiny digits of the smallest subnormal, so 400 bytes is enough.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string format_shortest_with_decimal(double value) {
  std::string text = format_shortest(value);
  // Only finite values get ".0" added; "NaN" and "inf" stay as they are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string format_fixed1(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  // Not printf: its decimal point follows the locale that the toolkit sets at start.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string format_optional_debug(const std::optional<double>& value) {
  return value ? "Some(" + format_shortest_with_decimal(*value) + ")" : "None";
}

}  // namespace mirevo_web
