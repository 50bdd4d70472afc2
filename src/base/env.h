// Environment access: read at the moment of use, never cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirevo_web {

// The variable's text, or none when it is unset or not valid UTF-8 ("not Unicode").
std::optional<std::string> env_var(const char* name);

// Debug switches: on only for "1", "on", "yes" or "true" after trimming.
bool env_switch_on(const char* name);

// The words that turn a default-on switch off: "0", "no", "off", "false" after trimming.
bool switch_word_off(std::string_view trimmed);
bool switch_word_on(std::string_view trimmed);

}  // namespace mirevo_web
