// The four layout commands as the dispatch calls them, over the real calling window, and the
// run-event reactions of window "main". Each command answers its value or its error text.
#pragma once

#include <string>

#include "base/result.h"
#include "native_layout/geometry.h"
#include "native_layout/state.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::native_layout {

Status pane_layout_set_mode(const window_shell::WindowRef& window,
                            const window_shell::AppHandle& app, NativeWebviewLayoutManager& manager,
                            const std::string& mode);
Status pane_layout_set_metrics(const window_shell::WindowRef& window,
                               const window_shell::AppHandle& app,
                               NativeWebviewLayoutManager& manager, const LayoutMetrics& metrics);
Result<bool> pane_layout_is_native(const window_shell::WindowRef& window);
// The LayoutDebugState as JSON text, its members in declared order.
Result<std::string> pane_layout_debug_state(const window_shell::WindowRef& window,
                                            NativeWebviewLayoutManager& manager);

// Run-event reactions for window "main": resize/scale (native: apply; then emit to the host page,
// "main-host" or "main") and move (separate windows only: emit to "main").
void on_main_window_event(const window_shell::AppHandle& app, window_shell::WindowEventKind kind);

}  // namespace mirevo_web::native_layout
