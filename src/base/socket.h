// The shell's few TCP exchanges with the local server (the port choice, the readiness probe, the
// credential pull): non-blocking streams whose every wait is bounded.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace mirevo_web {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The first address of the lookup (the port numeric), or none when it fails or gives nothing.
std::optional<SocketAddr> resolve_first_socket_addr(std::string_view host, uint16_t port);

// 127.0.0.1:`port`.
SocketAddr loopback_socket_addr(uint16_t port);

// What the waits of one exchange may take: each wait at most `step` (none: no limit of its own),
// and none past `deadline`.
struct SocketLimits {
  std::optional<std::chrono::steady_clock::duration> step;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class SocketFailure {
  Failed,          // refused, reset, or any other error of the socket
  StepTimedOut,    // one wait took its whole step
  DeadlinePassed,  // the exchange's deadline came first
};

// A non-blocking TCP stream connected to `address`; the connect waits as one step.
Result<UniqueFd, SocketFailure> connect_stream(const SocketAddr& address,
                                               const SocketLimits& limits);

// Writes every byte of `bytes` to the stream; a peer that has gone is an error, not SIGPIPE.
Result<void, SocketFailure> send_all(int fd, std::string_view bytes, const SocketLimits& limits);

// One read of at most `size` bytes once some have come: their number, 0 at the peer's end.
Result<size_t, SocketFailure> receive_some(int fd, char* buffer, size_t size,
                                           const SocketLimits& limits);

}  // namespace mirevo_web
