// The shell's one-time start on the main thread: signals, window "main" with the host page,
// developer tools on request, and the first start-up run.
#pragma once

#include <memory>

#include "base/result.h"
#include "main/app_state.h"
#include "window_shell/app.h"

namespace mirevo_web {

// An error is fatal to the window shell.
Status setup_hook(const window_shell::AppHandle& app, const std::shared_ptr<UiOrigin>& ui_origin);

}  // namespace mirevo_web
