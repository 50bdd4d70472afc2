// The relay bindings and the per-pane set-bounds revisions, under one mutex. Taken on the main
// thread only, and never held across a window, webview or emit operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "pane_relay/envelope.h"

namespace mirevo_web::pane_relay {

struct RelayBinding {
  std::string label;  // the bound pane's webview label, as the host page gave it
  uint64_t epoch = 0;
};

using BoundsSequences = std::unordered_map<std::string, uint64_t>;

struct PaneRelayState {
  std::mutex mutex;
  std::unordered_map<std::string, RelayBinding> bindings;  // by instance id
  BoundsSequences bounds_sequences;                        // by pane label
  // Hide-alls so far. A create that began before one comes out hidden: the page that asked may
  // be gone (the server ended), and hide-all means every pane, also one still being made.
  std::atomic<uint64_t> hide_alls{0};
};

// Stores {label, epoch} for the instance unless a binding with a larger epoch exists
// ("PANE_RELAY_STALE_EPOCH").
Status bind_relay_instance(PaneRelayState& state, const std::string& instance_id, uint64_t epoch,
                           const std::string& label);

// Removes the binding only when its epoch equals `epoch`; otherwise nothing changes.
void unbind_relay_instance(PaneRelayState& state, const std::string& instance_id, uint64_t epoch);

// An envelope from the pane `caller_webview_label`: bound, same label, epoch 0 or the bound one.
// The refusals that carry a log line write it while the lock is held.
Status check_to_host(PaneRelayState& state, std::string_view caller_webview_label,
                     const RelayEnvelope& envelope);

// An envelope from the host page: bound and exactly the bound epoch. Answers the bound label.
Result<std::string> check_to_guest(PaneRelayState& state, const RelayEnvelope& envelope);

// True (and stored) when no revision is stored for the label or the stored one is smaller; under
// the relay state's lock.
bool accept_bounds_revision(PaneRelayState& state, const std::string& label, uint64_t revision);
// Forgets the label's revision, so a pane made again under it starts afresh.
void forget_bounds_revision(PaneRelayState& state, const std::string& label);

// The number, or "PANE_WEBVIEW_INVALID_BOUNDS" when absent.
Result<double> require_valid_bounds(std::optional<double> value);

}  // namespace mirevo_web::pane_relay
