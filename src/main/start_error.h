// Start-up failure texts for a failed server start.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "server_supervisor/server_supervisor.h"

namespace mirevo_web {

// (title, detail) shown on the start page.
std::pair<std::string, std::string> describe_start_error(
    const server_supervisor::ServerStartError& error);

// Milliseconds as whole seconds: nearest, halves away from zero, saturating to the u64 range.
uint64_t timeout_whole_seconds(uint64_t timeout_ms);

}  // namespace mirevo_web
