// A running server that exits without the shell stopping it is noticed at once: its origin is no
// longer ours, the host page goes back to the start page, and then the server is reaped, the
// supervisor emptied and the reason shown there, from where retry and quit work as after any
// failed start.
#pragma once

#include <cstdint>

#include "base/fd.h"
#include "window_shell/app.h"

namespace mirevo_web {

// Watches the running server through `server_end`, its pidfd, taken under the supervisor lock
// while the child could not have been reaped; `ui_binding` is the binding of its origin. From any
// thread; the main loop watches it.
void watch_server_exit(const window_shell::AppHandle& app, UniqueFd server_end,
                       uint64_t ui_binding);

}  // namespace mirevo_web
