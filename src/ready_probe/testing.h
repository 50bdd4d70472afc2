// The readiness probe's pieces that its tests check one by one; the product reaches them only
// through wait_until_ready.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/socket.h"
#include "ready_probe/ready_probe.h"

namespace mirevo_web::ready_probe {

// The wait before retry number `retry` (0 follows the first probe) when no notice comes.
std::chrono::milliseconds retry_delay(const ProbeSchedule& schedule, size_t retry);

// One listening socket of /proc/net/tcp or /proc/net/tcp6, or of the socket diagnostics.
struct ListeningSocket {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network order; the first four bytes for IPv4
  uint16_t port = 0;
  uint64_t inode = 0;
};

// The listening sockets on `port`, asked of the kernel's socket diagnostics (cheap: listeners
// only); none when that facility cannot answer.
std::optional<std::vector<ListeningSocket>> query_listening_sockets(uint16_t port);

// Every listening socket of /proc/net/tcp and /proc/net/tcp6, where the diagnostics are missing.
std::vector<ListeningSocket> read_listening_sockets();

// The inodes of the listeners that can take a connection to `address`: those bound to that very
// address when there are any (the kernel prefers them), else those bound to the wildcard. An
// IPv4 address is matched in both tables, since a dual-stack socket takes IPv4 too.
std::vector<uint64_t> listeners_for(const std::vector<ListeningSocket>& sockets,
                                    const SocketAddr& address);

}  // namespace mirevo_web::ready_probe
