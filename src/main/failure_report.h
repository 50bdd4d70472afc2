// Start-up failures reach the start page as the event "startup-error" and standard error.
#pragma once

#include <string>

#include "window_shell/app.h"

namespace mirevo_web {

// Emits {"detail", "title"} to every listening page and keeps it for a page that starts
// listening later (a start page still loading, or one loaded anew), then prints the pair at
// once; never fails. The latest failure replaces an earlier one.
void present_startup_error(const window_shell::AppHandle& app, const std::string& title,
                           const std::string& detail);

// The same for a server that ended on its own after a good start: standard error names the
// exit ("[desktop] 本地服务器已退出: " and the detail's first line), not a failed start.
void present_server_exit(const window_shell::AppHandle& app, const std::string& title,
                         const std::string& detail);

// Forgets the kept failure: a new run is under way, or a start succeeded.
void forget_startup_error(const window_shell::AppHandle& app);

}  // namespace mirevo_web
