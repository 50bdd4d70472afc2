// Start-up failures reach the start page as the event "startup-error" and standard error.
#pragma once

#include <string>

#include "window_shell/app.h"

namespace mirevo_web {

// Emits {"detail", "title"} to every page, then prints the pair; never fails.
void present_startup_error(const window_shell::AppHandle& app, const std::string& title,
                           const std::string& detail);

}  // namespace mirevo_web
