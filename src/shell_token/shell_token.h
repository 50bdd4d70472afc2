// The process-wide secret shared with the local server: 64 lower-case hex digits, made once.
// Never printed and never written anywhere except the server child's environment.
#pragma once

#include <string>

namespace mirevo_web::shell_token {

// The token, made on the first call (concurrent first callers wait for it): MIREVO_WEB_SHELL_TOKEN
// when it holds exactly 64 hex digits after trimming (lower-cased), otherwise 32 random bytes.
// Ends the program when no entropy is available.
const std::string& get_shell_token();

}  // namespace mirevo_web::shell_token
