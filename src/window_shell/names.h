// The page origins and endpoints of this window shell, kept in one place.
#pragma once

#include <string_view>

namespace mirevo_web::window_shell {

// Embedded pages: shell://localhost/<path>.
inline constexpr char kAppScheme[] = "shell";
inline constexpr std::string_view kAppSchemePrefix = "shell://";  // eight bytes
inline constexpr std::string_view kAppOrigin = "shell://localhost";
// Command bridge: pages POST to ipc://localhost/<command>.
inline constexpr char kIpcScheme[] = "ipc";
inline constexpr std::string_view kIpcAliasOrigin = "http://ipc.localhost";

}  // namespace mirevo_web::window_shell
