// The pane relay and pane webview commands as the dispatch calls them, with their arguments decoded
// in table order. Each answers null on success (an empty Json) or its error text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/events.h"
#include "window_shell/window.h"

namespace mirevo_web::native_layout {
struct NativeWebviewLayoutManager;
}  // namespace mirevo_web::native_layout

namespace mirevo_web::pane_relay {

struct PaneRelayState;
struct RelayEnvelope;

Status pane_relay_bind(const window_shell::WindowRef& window, PaneRelayState& state,
                       const std::string& instance_id, uint64_t epoch, const std::string& label);
Status pane_relay_unbind(const window_shell::WindowRef& window, PaneRelayState& state,
                         const std::string& instance_id, uint64_t epoch);
// The envelope is moved into the emission once accepted; a refused one is left as it was. A
// large one (`large`: it came in a large body) is written out on a pool thread, not here. The
// calling page's `hold` (window_shell::emit_hold) goes with the envelope until its page has it.
Status pane_relay_to_host(const window_shell::WebviewRef& webview,
                          const window_shell::AppHandle& app, PaneRelayState& state,
                          RelayEnvelope&& envelope, bool large = false,
                          std::shared_ptr<window_shell::EmitHold> hold = nullptr);
Status pane_relay_to_guest(const window_shell::WindowRef& window,
                           const window_shell::AppHandle& app, PaneRelayState& state,
                           RelayEnvelope&& envelope, bool large = false,
                           std::shared_ptr<window_shell::EmitHold> hold = nullptr);

struct PaneCreateArgs {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::optional<std::string> chrome_boot;
  // The host's hide-alls when the call arrived (PaneRelayState::hide_alls); now when unset.
  std::optional<uint64_t> hide_alls_when_asked;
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
// The same for the shell itself (the start page taking the window back), with no caller to
// check. Main thread.
void hide_all_panes(const window_shell::AppHandle& app, PaneRelayState& state,
                    native_layout::NativeWebviewLayoutManager& layout);
Status pane_webview_cleanup(const window_shell::WindowRef& window,
                            const window_shell::AppHandle& app);

}  // namespace mirevo_web::pane_relay
