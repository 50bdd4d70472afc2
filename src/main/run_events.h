// Every way out of the application goes through a graceful stop of the local server.
#pragma once

#include "window_shell/app.h"

namespace mirevo_web {

// Main thread, for every run event.
void handle_run_event(const window_shell::AppHandle& app, window_shell::RunEvent& event);

}  // namespace mirevo_web
