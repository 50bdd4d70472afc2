// Who holds the listening socket behind a loopback address, read from /proc: an answer on the
// server's port proves nothing by itself, since another program can take the port between the
// choice and the server's bind.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ready_probe/ready_probe.h"

namespace mirevo_web::ready_probe {

// One listening socket of /proc/net/tcp or /proc/net/tcp6.
struct ListeningSocket {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network order; the first four bytes for IPv4
  uint16_t port = 0;
  uint64_t inode = 0;
};

// The sockets in state LISTEN of one such table's text; other lines are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6);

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

// True when at least one listener takes connections to `address` and every one of them is held
// by `server` or by a process of the group it leads.
bool listener_held_by_server(const SocketAddr& address, pid_t server);

}  // namespace mirevo_web::ready_probe
