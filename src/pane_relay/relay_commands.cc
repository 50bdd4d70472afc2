// The four relay commands over the window shell: the pure bodies with the real emitter.
#include "base/pane_switches.h"
#include "pane_relay/commands.h"
#include "pane_relay/pane_commands.h"
#include "window_shell/events.h"

namespace mirevo_web::pane_relay {

namespace ws = window_shell;

namespace {

RelayEmit emitter(const ws::AppHandle& app) {
  return [app](const std::string& target, const std::string& event, const std::string& payload) {
    return ws::emit_to_label(app, target, event, payload);
  };
}

}  // namespace

Status pane_relay_bind(const ws::WindowRef& window, PaneRelayState& state,
                       const std::string& instance_id, uint64_t epoch, const std::string& label) {
  return pane_relay_bind(std::string_view(window.label), state, instance_id, epoch, label);
}

Status pane_relay_unbind(const ws::WindowRef& window, PaneRelayState& state,
                         const std::string& instance_id, uint64_t epoch) {
  return pane_relay_unbind(std::string_view(window.label), state, instance_id, epoch);
}

Status pane_relay_to_host(const ws::WebviewRef& webview, const ws::AppHandle& app,
                          PaneRelayState& state, const RelayEnvelope& envelope) {
  return pane_relay_to_host(std::string_view(webview.label), native_child_webviews_enabled,
                            emitter(app), state, envelope);
}

Status pane_relay_to_guest(const ws::WindowRef& window, const ws::AppHandle& app,
                           PaneRelayState& state, const RelayEnvelope& envelope) {
  return pane_relay_to_guest(std::string_view(window.label), emitter(app), state, envelope);
}

}  // namespace mirevo_web::pane_relay
