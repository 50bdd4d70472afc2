/*
 * Reads variables through getenv on every call and compares switch words exactly, with case
 * mattering, so "ON" and "Yes" match neither list. A variable that is not valid UTF-8 counts as
 * unset, so such a switch reads as off.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/text.h"

namespace mirevo_web {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool switch_word_on(std::string_view trimmed) {
  return trimmed == "1" || trimmed == "on" || trimmed == "yes" || trimmed == "true";
}

bool switch_word_off(std::string_view trimmed) {
  return trimmed == "0" || trimmed == "no" || trimmed == "off" || trimmed == "false";
}

bool env_switch_on(const char* name) {
  auto value = env_var(name);
  return value && switch_word_on(trim_unicode(*value));
}

}  // namespace mirevo_web
