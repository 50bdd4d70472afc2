// The start page's title and detail for a server that failed to start or ended on its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/process.h"
#include "server_supervisor/server_supervisor.h"

namespace mirevo_web {

// (title, detail) shown on the start page.
std::pair<std::string, std::string> describe_start_error(
    const server_supervisor::ServerStartError& error);

// (title, detail) for a running server that ended without the shell stopping it; the status
// and the tail read as for a server that exits before it is ready.
std::pair<std::string, std::string> describe_server_exit(const ExitStatus& status,
                                                         std::string_view stderr_tail);

}  // namespace mirevo_web
