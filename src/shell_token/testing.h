// The shell token's pieces that its tests check one by one; the product reaches them only
// through get_shell_token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirevo_web::shell_token {

// Makes a fresh token, as get_shell_token's first call does.
std::string init_shell_token();

// The token that an environment value gives, or none when the value does not qualify.
std::optional<std::string> token_from_env_value(std::string_view value);

}  // namespace mirevo_web::shell_token
