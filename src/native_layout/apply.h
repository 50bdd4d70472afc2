// The layout application over the real windows of the window shell, and the host-layout event.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "native_layout/state.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::native_layout {

inline constexpr std::string_view kPaneHostLayoutEvent = "pane-host-layout";

// Reconciles the child webviews of window "main" with the manager. Does nothing with separate
// windows; "PANE_LAYOUT_HOST_NOT_FOUND" without window "main"; otherwise the first failing
// window-shell operation's text, and then nothing is stored.
Status apply_pane_layout(NativeWebviewLayoutManager& manager, const window_shell::AppHandle& app);

// The first webview carrying exactly `label`.
std::optional<window_shell::WebviewRef> find_webview_by_label(
    const std::vector<window_shell::WebviewRef>& webviews, std::string_view label);

// "pane-host-layout" with a null payload to the pages of `label`.
Status emit_pane_host_layout(const window_shell::AppHandle& app, std::string_view label);

}  // namespace mirevo_web::native_layout
