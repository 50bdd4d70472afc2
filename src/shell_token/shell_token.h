// The process-wide secret shared with the local server: 64 lower-case hex digits, made once.
// Never printed and never written anywhere except the server child's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirevo_web::shell_token {

// The token, made by init_shell_token on the first call; concurrent first callers wait for it.
const std::string& get_shell_token();

// Makes a fresh token: MIREVO_WEB_SHELL_TOKEN when it holds exactly 64 hex digits after trimming
// (lower-cased), otherwise 32 random bytes. Ends the program when no entropy is available.
std::string init_shell_token();

// The token that an environment value gives, or none when the value does not qualify.
std::optional<std::string> token_from_env_value(std::string_view value);

}  // namespace mirevo_web::shell_token
