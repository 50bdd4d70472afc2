// Who holds the listening socket behind a loopback address, read from /proc: an answer on the
// server's port proves nothing by itself, since another program can take the port between the
// choice and the server's bind.
#pragma once

#include <sys/types.h>

#include "base/socket.h"

namespace mirevo_web::ready_probe {

// True when at least one listener takes connections to `address` and every one of them is held
// by `server` or by a process of the group it leads.
bool listener_held_by_server(const SocketAddr& address, pid_t server);

}  // namespace mirevo_web::ready_probe
