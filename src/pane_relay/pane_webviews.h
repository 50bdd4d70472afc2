// Helpers of pane creation and control over the window shell: lookups by label, the pane
// window's bounds, the initialisation script and the wait for a pane window's creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "window_shell/runtime.h"
#include "window_shell/window.h"

namespace mirevo_web::pane_relay {

// Defines window.__MIREVO_SHELL_PANE_LABEL__ (the label as a JSON string, not configurable),
// then runs `chrome_boot` right after it.
std::string pane_init_script(const std::string& label, std::string_view chrome_boot);

// Consumes a window's child webviews and keeps the first whose label is exactly `label`.
std::optional<window_shell::WebviewRef> take_webview_by_label(
    std::vector<window_shell::WebviewRef>&& webviews, std::string_view label);

// The first child webview of `window` labelled exactly `label`, else "PANE_WEBVIEW_NOT_FOUND".
Result<window_shell::WebviewRef> find_pane_webview(const window_shell::WindowRef& window,
                                                   std::string_view label);

// Moves the pane window to the logical position, then sizes it to at least 1 x 1; a failed
// move leaves the size alone.
Status set_pane_window_bounds(const window_shell::WindowRef& window, double x, double y,
                              double width, double height);

// The one answer of the main-thread task that builds or updates a pane window.
using PaneWindowResult = Status;
using PaneWindowReceiver = window_shell::Receiver<PaneWindowResult>;

// Waits on the blocking pool for the task's answer; none when the task ended without sending.
window_shell::JoinHandle<std::optional<PaneWindowResult>> spawn_pane_create_wait(
    PaneWindowReceiver&& receiver);

// Awaits the wait: the task's answer, "PANE_WEBVIEW_CREATE_CHANNEL_CLOSED" when it sent none, or
// the join failure's text.
Status await_pane_window_result(PaneWindowReceiver&& receiver);

}  // namespace mirevo_web::pane_relay
