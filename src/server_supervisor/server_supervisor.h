// The one local server child of the shell: start (port choice, spawn, readiness) and stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/process.h"
#include "base/result.h"
#include "server_supervisor/server_config.h"

namespace mirevo_web::server_supervisor {

// Always used under AppState's `supervisor` lock. Outside it: empty, or child and port of a
// server that answered the readiness probe.
struct ServerSupervisor {
  std::optional<ChildProcess> child;
  std::optional<uint16_t> port;
  ServerOutputTail tail;  // of the running server, for the report should it end on its own

  ServerSupervisor() = default;
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;
  ServerSupervisor(ServerSupervisor&& other) noexcept;
  ServerSupervisor& operator=(ServerSupervisor&& other) noexcept;
  ~ServerSupervisor();  // stops the server
};

struct PortUnavailable {
  uint16_t first_port = 0;
};
struct NotReady {
  uint64_t timeout_ms = 0;
};
struct ExitedEarly {
  std::optional<int32_t> exit_code;  // none: ended by a signal, no status, or spawn failed
  std::string stderr_tail;
};
using ServerStartError = std::variant<PortUnavailable, NotReady, ExitedEarly>;

// Stops any earlier server, picks a port, spawns and waits; the server URL on success.
Result<std::string, ServerStartError> start_server(ServerSupervisor& supervisor,
                                                   const ServerConfig& config);

// SIGTERM to the group, SIGKILL to the group once after 3 s when its leader or any other member
// is still there, gives up after 5 s; never reports.
void stop_server(ServerSupervisor& supervisor);

// A running server that ended without the shell stopping it.
struct ServerExit {
  ExitStatus status;
  ServerOutputTail tail;  // null when none was kept
  pid_t group = 0;        // for end_server_remnants
};
// When the supervisor's server has ended on its own: reaps it, empties the supervisor (child,
// port and tail) and answers how it ended. None while it runs, or when there is no server (the
// shell took it out to stop it).
std::optional<ServerExit> take_ended_server(ServerSupervisor& supervisor);

// Members of an ended server's group that are still there (helpers it started) are ended as
// a stop ends them, and the watchdog lets go of the group. Blocks up to the stop's 5 s.
void end_server_remnants(pid_t group);

}  // namespace mirevo_web::server_supervisor
