// The four relay commands over the window shell, as the dispatch calls them once it has decoded
// their arguments: the bodies of relay_bodies.h with the real emitter and the application's
// hosting mode. Each answers success or its error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/events.h"
#include "window_shell/window.h"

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

}  // namespace mirevo_web::pane_relay
