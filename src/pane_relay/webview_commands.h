// The pane webview commands (create, control, hide all, clean up) as the dispatch calls them once
// it has decoded their arguments, in the application's hosting mode. Each answers success or its
// error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::native_layout {
struct NativeWebviewLayoutManager;
}  // namespace mirevo_web::native_layout

namespace mirevo_web::pane_relay {

struct PaneRelayState;

// The page's arguments of a create, and when it arrived.
struct PaneCreateArgs {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::optional<std::string> chrome_boot;
  // The host's hide-alls when the call arrived (PaneRelayState::hide_alls); now when unset.
  std::optional<uint64_t> hide_alls_when_asked;
};
// Off the main thread (a worker): the create itself is one main-thread task, which it waits for.
Status pane_webview_window_create(const window_shell::WindowRef& window,
                                  const window_shell::AppHandle& app, PaneRelayState& state,
                                  native_layout::NativeWebviewLayoutManager& layout,
                                  const PaneCreateArgs& args);

struct PaneControlArgs {
  std::string label;
  std::string action;
  std::optional<double> x, y, width, height, scale_factor;
  std::optional<uint64_t> revision;
};
Status pane_webview_window_control(const window_shell::WindowRef& window,
                                   const window_shell::AppHandle& app, PaneRelayState& state,
                                   native_layout::NativeWebviewLayoutManager& layout,
                                   const PaneControlArgs& args);
Status pane_webview_hide_all(const window_shell::WindowRef& window,
                             const window_shell::AppHandle& app);
// The same for the shell itself (the start page taking the window back), with no caller to
// check. Main thread.
void hide_all_panes(const window_shell::AppHandle& app, PaneRelayState& state,
                    native_layout::NativeWebviewLayoutManager& layout);
Status pane_webview_cleanup(const window_shell::WindowRef& window,
                            const window_shell::AppHandle& app);

}  // namespace mirevo_web::pane_relay
