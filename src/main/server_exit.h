// A running server that exits without the shell stopping it is noticed at once: its origin is no
// longer ours, the host page goes back to the start page, and then the server is reaped, the
// supervisor emptied and the reason shown there, from where retry and quit work as after any
// failed start.
#pragma once

#include <cstdint>
#include <optional>

#include "base/fd.h"
#include "main/navigation.h"
#include "window_shell/app.h"

namespace mirevo_web {

// Watches the running server through `server_end`, its pidfd, taken under the supervisor lock
// while the child could not have been reaped; `ui_binding` is the binding of its origin. From any
// thread; the main loop watches it.
void watch_server_exit(const window_shell::AppHandle& app, UniqueFd server_end,
                       uint64_t ui_binding);

// Blocking pool: reports the supervisor's server if it has ended on its own, on the start page
// that `start_page` loads (or one loaded now). A server the shell stopped (retry, quit, signals,
// exit) was taken out under the lock first and is never reported.
void report_server_exit(const window_shell::AppHandle& app,
                        std::optional<StartPageVisit> start_page = std::nullopt);

}  // namespace mirevo_web
