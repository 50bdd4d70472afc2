// Port choice and the HTTP readiness probe of the local server.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/process.h"

namespace mirevo_web::ready_probe {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

enum class ReadyOutcome { Ready, Exited, TimedOut };

// "0.0.0.0" and "::" become "127.0.0.1"; any other text is returned unchanged.
std::string probe_connect_host(std::string_view host);

// The first address of the lookup, or none when it fails or gives nothing.
std::optional<SocketAddr> resolve_first_socket_addr(std::string_view host, uint16_t port);

// A blocking TCP stream connected within `timeout`, or none.
std::optional<UniqueFd> tcp_connect_timeout(const SocketAddr& address,
                                            std::chrono::milliseconds timeout);

// The first candidate from `first_port` (at most `port_span`, never past 65535) that no one
// accepts connections on.
std::optional<uint16_t> choose_free_port(std::string_view host, uint16_t first_port,
                                         uint16_t port_span);

// Polls the child and probes "GET /" until an "HTTP/" reply, the child's exit or the deadline;
// the first probe at once, retries after 10 ms, then doubling up to 300 ms.
ReadyOutcome wait_until_ready(ChildProcess& child, std::string_view host, uint16_t port,
                              uint64_t ready_timeout_ms);

}  // namespace mirevo_web::ready_probe
