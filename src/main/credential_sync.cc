#include "main/credential_sync.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "main/credential_exchange.h"
#include "shell_token/shell_token.h"

namespace mirevo_web {
namespace {

// A few of the worker pool's threads at most, so that a slow server never starves the other
// commands.
constexpr size_t kMaxConcurrentSyncs = 4;

}  // namespace

Result<bool> sync_credential(AppState& state) {
  // One for the process, as there is one worker pool to protect. Taken before the wait for a start
  // in progress, which holds a worker thread too. Never destroyed: a sync may still run while the
  // process exits.
  static auto* slots = new SyncSlots(kMaxConcurrentSyncs);
  auto slot = slots->try_take();
  if (!slot) return unexpected(too_many_syncs_text(slots->limit()));
  std::optional<uint16_t> port;
  {
    // Held for the copy only, never across the exchange.
    std::lock_guard lock(state.supervisor.mutex);
    port = state.supervisor.value.port;
  }
  if (!port) return unexpected(std::string("server 尚未就绪"));
  const std::string& token = shell_token::get_shell_token();
  return sync_credential_from_port(port, token);
}

}  // namespace mirevo_web
