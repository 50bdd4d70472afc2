/*
 * Keeps the relay's instance bindings and per-pane bounds revisions in one PaneRelayState. Each
 * function that touches it takes lock_relay_state for just its lookup and update. Bindings are
 * made by bind and dropped by an unbind with a matching epoch. The two direction checks read them.
 * Bounds revisions are compared per label and forgotten on request.
 */
#include "pane_relay/state.h"

#include "pane_common/errors.h"
#include "pane_relay/debug_log.h"
#include "pane_relay/testing.h"

namespace mirevo_web::pane_relay {

using pane_common::code_error;
using pane_common::kPaneRelayLabelMismatch;
using pane_common::kPaneRelayStaleEpoch;
using pane_common::kPaneRelayUnbound;
using pane_common::kPaneWebviewInvalidBounds;

std::unique_lock<std::mutex> lock_relay_state(PaneRelayState& state) {
  return std::unique_lock<std::mutex>(state.mutex);
}

Status bind_relay_instance(PaneRelayState& state, const std::string& instance_id, uint64_t epoch,
                           const std::string& label) {
  auto lock = lock_relay_state(state);
  auto found = state.bindings.find(instance_id);
  // Equal epochs rebind: binding an instance at epoch 3 and again at epoch 3 with another label
  // replaces the label, while epoch 2 after 3 is refused and the stored binding stays.
  if (found != state.bindings.end() && epoch < found->second.epoch) {
    return code_error(kPaneRelayStaleEpoch);
  }
  state.bindings.insert_or_assign(instance_id, RelayBinding{label, epoch});
  return {};
}

void unbind_relay_instance(PaneRelayState& state, const std::string& instance_id, uint64_t epoch) {
  auto lock = lock_relay_state(state);
  auto found = state.bindings.find(instance_id);
  // An unbind carrying epoch 2 after a rebind at epoch 3 changes nothing, so only the unbind
  // matching the current binding removes it.
  if (found != state.bindings.end() && found->second.epoch == epoch) state.bindings.erase(found);
}

Status check_to_host(PaneRelayState& state, std::string_view caller_webview_label,
                     const RelayEnvelope& envelope) {
  auto lock = lock_relay_state(state);
  auto found = state.bindings.find(envelope.instance_id);
  if (found == state.bindings.end()) return code_error(kPaneRelayUnbound);
  const RelayBinding& binding = found->second;
  // The label is checked before the epoch, so a webview that is not the bound one gets the label
  // error even when its epoch matches.
  if (binding.label != caller_webview_label) {
    relay_debug_log("accept_from_guest LABEL_MISMATCH instance=" + envelope.instance_id +
                    " caller=" + std::string(caller_webview_label) +
                    " bound_label=" + binding.label);
    return code_error(kPaneRelayLabelMismatch);
  }
  // Epoch 0 is the pane's wildcard; any other epoch must be the bound one exactly.
  if (envelope.epoch != 0 && envelope.epoch != binding.epoch) {
    relay_debug_log("accept_from_guest STALE_EPOCH instance=" + envelope.instance_id +
                    " epoch=" + std::to_string(envelope.epoch) +
                    " bound_epoch=" + std::to_string(binding.epoch));
    return code_error(kPaneRelayStaleEpoch);
  }
  return {};
}

Result<std::string> check_to_guest(PaneRelayState& state, const RelayEnvelope& envelope) {
  auto lock = lock_relay_state(state);
  auto found = state.bindings.find(envelope.instance_id);
  if (found == state.bindings.end()) return unexpected(std::string(kPaneRelayUnbound));
  // There is no wildcard in this direction: an envelope with epoch 0 reaches the pane only when
  // the binding itself has epoch 0.
  if (envelope.epoch != found->second.epoch) return unexpected(std::string(kPaneRelayStaleEpoch));
  return found->second.label;
}

bool accept_newer_bounds_sequence(BoundsSequences& bounds_sequences, const std::string& label,
                                  uint64_t revision) {
  auto found = bounds_sequences.find(label);
  // Revisions must strictly increase per label: with 5 stored, 5 and 4 are refused and 6 is
  // stored.
  if (found != bounds_sequences.end() && found->second >= revision) return false;
  bounds_sequences.insert_or_assign(label, revision);
  return true;
}

void forget_bounds_sequence(BoundsSequences& bounds_sequences, const std::string& label) {
  bounds_sequences.erase(label);
}

bool accept_bounds_revision(PaneRelayState& state, const std::string& label, uint64_t revision) {
  auto lock = lock_relay_state(state);
  return accept_newer_bounds_sequence(state.bounds_sequences, label, revision);
}

void forget_bounds_revision(PaneRelayState& state, const std::string& label) {
  auto lock = lock_relay_state(state);
  forget_bounds_sequence(state.bounds_sequences, label);
}

Result<double> require_valid_bounds(std::optional<double> value) {
  if (!value) return unexpected(std::string(kPaneWebviewInvalidBounds));
  return *value;
}

}  // namespace mirevo_web::pane_relay
