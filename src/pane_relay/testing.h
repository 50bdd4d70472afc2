// What only the tests call in the pane relay: the log's path, the envelope reader's expected-type
// text, the relay state's lock, and the revision rules on a bare map.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pane_relay/state.h"

namespace mirevo_web::pane_relay {

// TMPDIR as given (even empty), else "/tmp", joined with the log's file name.
std::string relay_debug_log_path();

// "struct RelayEnvelope": the expected-type text of the envelope reader's errors.
std::string_view relay_envelope_expecting();

std::unique_lock<std::mutex> lock_relay_state(PaneRelayState& state);

// True (and stored) when no revision is stored for the label or the stored one is smaller.
bool accept_newer_bounds_sequence(BoundsSequences& bounds_sequences, const std::string& label,
                                  uint64_t revision);
void forget_bounds_sequence(BoundsSequences& bounds_sequences, const std::string& label);

}  // namespace mirevo_web::pane_relay
