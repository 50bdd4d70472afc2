// Bodies of the four relay commands, without any window: the caller hands in the labels, the
// hosting mode and an emitter, so the command wrappers (relay_commands.h) stay one line each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pane_common/hosting.h"
#include "pane_relay/envelope.h"
#include "pane_relay/state.h"

namespace mirevo_web::pane_relay {

inline constexpr std::string_view kRelayHostEvent = "pane-relay-host";
inline constexpr std::string_view kRelayGuestEvent = "pane-relay-guest";

// Delivers `envelope`, written as its payload, as `event` to the pages and listeners of
// `target_label`; the emitter chooses where it is written. Its error text (already the window
// shell's display text) is answered unchanged.
using RelayEmit = std::function<Status(const std::string& target_label, const std::string& event,
                                       RelayEnvelope&& envelope)>;

Status pane_relay_bind(std::string_view window_label, PaneRelayState& state,
                       const std::string& instance_id, uint64_t epoch, const std::string& label);

Status pane_relay_unbind(std::string_view window_label, PaneRelayState& state,
                         const std::string& instance_id, uint64_t epoch);

// No host-caller check: the calling WEBVIEW's label is tested against the binding instead. An
// accepted envelope goes to the host page of `hosting`. Both move the envelope into the emission
// once accepted and leave a refused one as it was.
Status pane_relay_to_host(std::string_view caller_webview_label, pane_common::PaneHosting hosting,
                          const RelayEmit& emit, PaneRelayState& state, RelayEnvelope&& envelope);

Status pane_relay_to_guest(std::string_view window_label, const RelayEmit& emit,
                           PaneRelayState& state, RelayEnvelope&& envelope);

}  // namespace mirevo_web::pane_relay
