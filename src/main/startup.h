// The road from the installed files to the local server's user interface in the host page.
#pragma once

#include "window_shell/app.h"

namespace mirevo_web {

// Blocking-pool only, in four steps: finds the installation, unpacks or reuses the runtime,
// (re)starts the server under the supervisor lock and goes live (the host page navigates to
// it). Every failure is presented to the pages.
void run_startup_sequence(const window_shell::AppHandle& app);

// The blocking-pool task of the setup hook and of `retry`.
void startup_task(const window_shell::AppHandle& app);

}  // namespace mirevo_web
