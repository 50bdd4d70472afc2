// Sockets the tests make by hand: listeners on loopback addresses (our fake servers and port
// takers), free ports, a plain HTTP probe, and abstract unix sockets as machine-wide claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/socket.h"

namespace mirevo_test {

struct ListenOptions {
  // As servers do: connections of an earlier listener on the port, winding down, do not count.
  bool reuse_address = false;
  int backlog = 16;
};

// A listening TCP socket bound to `address`, dual-stack for an IPv6 one; invalid when the bind
// or the listen fails.
mirevo_web::UniqueFd listen_at(const mirevo_web::SocketAddr& address, ListenOptions options = {});

// The same on 127.0.0.1:`port`; port 0 lets the kernel pick one (local_port tells which).
mirevo_web::UniqueFd listen_on(uint16_t port, ListenOptions options = {});

// A TCP socket bound to 127.0.0.1:`port`, not listening; invalid when the bind fails.
mirevo_web::UniqueFd bind_loopback(uint16_t port, bool reuse_address = false);

// The port a socket is bound to; 0 when it has none.
uint16_t local_port(const mirevo_web::UniqueFd& socket);

// A port with nothing listening, from the kernel's ephemeral range.
uint16_t free_port();

// A base port such that `count` consecutive ports from it can be listened on right now; the
// listeners are returned so the caller holds them. Throws when none is found.
uint16_t find_listening_range(size_t count, std::vector<mirevo_web::UniqueFd>& listeners);

// Whether a connection to 127.0.0.1:`port` is refused now: nothing listens there.
bool connection_refused(uint16_t port);

// One HTTP GET to 127.0.0.1:port; the status code, or none when nothing answered within 3 s.
std::optional<int> http_get_status(uint16_t port, const std::string& path = "/");

// What the tests' fake servers read before they answer: a request's head, through its blank line
// (shorter when the peer closes first).
std::string read_request_head(int connection);

// A whole HTTP/1.1 200 answer with `body`, closing the connection.
std::string http_ok_reply(std::string_view content_type, std::string_view body);

// An abstract unix socket bound to `name`: machine-wide, taken by one process at a time, gone
// with it, leaving no file behind. Invalid when another holds the name.
mirevo_web::UniqueFd bind_abstract_unix(std::string_view name);

}  // namespace mirevo_test
