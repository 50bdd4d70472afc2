// Every way out of the application goes through a graceful stop of the local server.
#pragma once

#include "window_shell/app.h"

namespace mirevo_web {

// Main thread, for every run event.
void handle_run_event(const window_shell::AppHandle& app, window_shell::RunEvent& event);

// Blocking pool: stops the server (after any start in progress), then asks to exit with 0.
void stop_server_task(window_shell::AppHandle app);

}  // namespace mirevo_web
