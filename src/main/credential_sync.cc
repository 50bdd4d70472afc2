#include "main/credential_sync.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "main/credential_exchange.h"
#include "shell_token/shell_token.h"

namespace mirevo_web {

Result<bool> sync_credential(AppState& state) {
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
