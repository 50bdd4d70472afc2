// Helpers of pane creation and control over the window shell: the initialisation script, the
// lookup of a native pane and the pane window's bounds.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "window_shell/window.h"

namespace mirevo_web::pane_relay {

// Defines window.__MIREVO_SHELL_PANE_LABEL__ (the label as a JSON string, not configurable),
// then runs `chrome_boot` right after it.
std::string pane_init_script(const std::string& label, std::string_view chrome_boot);

// The first child webview of `window` labelled exactly `label`, else "PANE_WEBVIEW_NOT_FOUND".
Result<window_shell::WebviewRef> find_pane_webview(const window_shell::WindowRef& window,
                                                   std::string_view label);

// Moves the pane window to the logical position, then sizes it to at least 1 x 1; a failed
// move leaves the size alone.
Status set_pane_window_bounds(const window_shell::WindowRef& window, double x, double y,
                              double width, double height);

}  // namespace mirevo_web::pane_relay
