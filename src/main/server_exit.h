// A running server that exits without the shell stopping it is noticed at once: reaped, the
// supervisor emptied, and the host page back on the start page with the reason, from where
// retry and quit work as after any failed start.
#pragma once

#include "base/fd.h"
#include "window_shell/app.h"

namespace mirevo_web {

// Watches the running server through `server_end`, its pidfd, taken under the supervisor lock
// while the child could not have been reaped. From any thread; the main loop watches it.
void watch_server_exit(const window_shell::AppHandle& app, UniqueFd server_end);

// Blocking pool: reports the supervisor's server if it has ended on its own. A server the shell
// stopped (retry, quit, signals, exit) was taken out under the lock first and is never reported.
void report_server_exit(const window_shell::AppHandle& app);

}  // namespace mirevo_web
