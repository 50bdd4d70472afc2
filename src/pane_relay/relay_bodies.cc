/*
 * Runs the relay commands' checks and logging against the shared relay state and hands accepted
 * envelopes to an injected emitter. Bind, unbind and to-guest first require the caller to be the
 * host window; to-host instead lets the state check the calling pane's webview label against the
 * binding. Each state call takes and drops the lock itself, so the emitter runs with the lock
 * free.
 */
#include "pane_relay/relay_bodies.h"

#include "pane_common/errors.h"
#include "pane_relay/debug_log.h"

namespace mirevo_web::pane_relay {

using pane_common::require_host_caller;

Status pane_relay_bind(std::string_view window_label, PaneRelayState& state,
                       const std::string& instance_id, uint64_t epoch, const std::string& label) {
  if (auto host = require_host_caller(window_label); !host) return host;
  relay_debug_log("bind caller=" + std::string(window_label) + " instance=" + instance_id +
                  " epoch=" + std::to_string(epoch) + " label=" + label);
  return bind_relay_instance(state, instance_id, epoch, label);
}

Status pane_relay_unbind(std::string_view window_label, PaneRelayState& state,
                         const std::string& instance_id, uint64_t epoch) {
  if (auto host = require_host_caller(window_label); !host) return host;
  unbind_relay_instance(state, instance_id, epoch);
  // Unbind succeeds even when nothing was removed: a missing binding or a different epoch is not
  // an error.
  return {};
}

Status pane_relay_to_host(std::string_view caller_webview_label, pane_common::PaneHosting hosting,
                          const RelayEmit& emit, PaneRelayState& state, RelayEnvelope&& envelope) {
  // The message is written for the line only while the log is on: it may be megabytes.
  if (relay_debug_log_on()) {
    relay_debug_log("to_host caller=" + std::string(caller_webview_label) + " instance=" +
                    envelope.instance_id + " epoch=" + std::to_string(envelope.epoch) +
                    " message=" + json_write(envelope.message));
  }
  if (auto accepted = check_to_host(state, caller_webview_label, envelope); !accepted) {
    return accepted;
  }
  // The target label comes from the hosting mode, not from the envelope, so the sender does not
  // choose which host page receives it.
  const std::string target(pane_common::host_page_label(hosting));
  relay_debug_log("to_host ACCEPT instance=" + envelope.instance_id +
                  " epoch=" + std::to_string(envelope.epoch) + " emit_to=" + target);
  return emit(target, std::string(kRelayHostEvent), std::move(envelope));
}

Status pane_relay_to_guest(std::string_view window_label, const RelayEmit& emit,
                           PaneRelayState& state, RelayEnvelope&& envelope) {
  if (auto host = require_host_caller(window_label); !host) return host;
  // The bound pane's label becomes the emission target; an unbound instance, or any epoch other
  // than the bound one (0 included), is refused before the envelope is touched.
  auto bound_label = check_to_guest(state, envelope);
  if (!bound_label) return unexpected(std::move(bound_label).error());
  return emit(*bound_label, std::string(kRelayGuestEvent), std::move(envelope));
}

}  // namespace mirevo_web::pane_relay
