/*
 * Adapts the relay bodies to the window shell. Each command passes on the calling window's or
 * webview's label. The two send commands also read the hosting mode from the application's state
 * and build an emitter. That emitter writes the envelope as JSON and emits it by label. Bind and
 * unbind need neither the app nor an emitter.
 */
#include "pane_relay/relay_commands.h"

#include "pane_common/hosting.h"
#include "pane_relay/relay_bodies.h"
#include "window_shell/events.h"

namespace mirevo_web::pane_relay {

namespace ws = window_shell;

namespace {

// A large envelope is written, and freed, on a pool thread; the event keeps its place. The
// calling page's hold goes with the envelope until the target page has it.
RelayEmit emitter(const ws::AppHandle& app, bool large, std::shared_ptr<ws::EmitHold> hold) {
  return [app, large, hold = std::move(hold)](const std::string& target, const std::string& event,
                                              RelayEnvelope&& envelope) -> Status {
    // Small envelopes are written right here on the calling thread before emit_to_label; the hold
    // is passed along in both branches.
    if (!large) return ws::emit_to_label(app, target, event, write_relay_envelope(envelope), hold);
    return ws::emit_written_off_main(
        app, target, event,
        [envelope = std::move(envelope)] { return write_relay_envelope(envelope); }, hold);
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
                          PaneRelayState& state, RelayEnvelope&& envelope, bool large,
                          std::shared_ptr<ws::EmitHold> hold) {
  // The emitter is built before the body runs, but the envelope is moved out only inside it, after
  // check_to_host has accepted; a refused envelope stays with the caller.
  return pane_relay_to_host(std::string_view(webview.label), app.state<pane_common::PaneHosting>(),
                            emitter(app, large, std::move(hold)), state, std::move(envelope));
}

Status pane_relay_to_guest(const ws::WindowRef& window, const ws::AppHandle& app,
                           PaneRelayState& state, RelayEnvelope&& envelope, bool large,
                           std::shared_ptr<ws::EmitHold> hold) {
  return pane_relay_to_guest(std::string_view(window.label), emitter(app, large, std::move(hold)),
                             state, std::move(envelope));
}

}  // namespace mirevo_web::pane_relay
