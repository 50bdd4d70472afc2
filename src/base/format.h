// Numbers written for machines and diagnostic lines (CSS, scripts, logs): never in the locale's
// form, which the toolkit sets from the environment at start (a comma-decimal locale would
// write 0,5). The shortest text that reads back as the same double.
#pragma once

#include <optional>
#include <string>

namespace mirevo_web {

// Shortest round-trip form without exponent: 280, 0.5, -1, 408.00000000000006; NaN, inf, -inf.
std::string format_shortest(double value);

// The same with at least one decimal: 280.0, 0.5, -1.0.
std::string format_shortest_with_decimal(double value);

// Exactly one decimal, rounded half to even as printf does in the C locale: 792.0, 48.0.
std::string format_fixed1(double value);

// "Some(48.0)" or "None".
std::string format_optional_debug(const std::optional<double>& value);

}  // namespace mirevo_web
