// The pane commands as the dispatch calls them, with their arguments decoded in table order.
// Each answers null on success (an empty Json) or its error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::native_layout {
struct NativeWebviewLayoutManager;
struct LayoutMetrics;
}  // namespace mirevo_web::native_layout

namespace mirevo_web::pane_relay {

struct PaneRelayState;
struct RelayEnvelope;

Status pane_relay_bind(const window_shell::WindowRef& window, PaneRelayState& state,
                       const std::string& instance_id, uint64_t epoch, const std::string& label);
Status pane_relay_unbind(const window_shell::WindowRef& window, PaneRelayState& state,
                         const std::string& instance_id, uint64_t epoch);
Status pane_relay_to_host(const window_shell::WebviewRef& webview,
                          const window_shell::AppHandle& app, PaneRelayState& state,
                          const RelayEnvelope& envelope);
Status pane_relay_to_guest(const window_shell::WindowRef& window,
                           const window_shell::AppHandle& app, PaneRelayState& state,
                           const RelayEnvelope& envelope);

struct PaneCreateArgs {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::optional<std::string> chrome_boot;
};
// Runs on a worker.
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
Status pane_webview_cleanup(const window_shell::WindowRef& window,
                            const window_shell::AppHandle& app);

}  // namespace mirevo_web::pane_relay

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

// Run-event reactions for window "main": resize/scale (native: apply, then emit to "main-host";
// separate windows: emit to "main") and move (separate windows only).
void on_main_window_event(const window_shell::AppHandle& app, window_shell::WindowEventKind kind);

}  // namespace mirevo_web::native_layout
