// The server configuration's pieces that its tests check one by one; the product reaches them
// only through build_server_config, spawn_server and copy_output_tail_at_end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server_supervisor/server_config.h"

namespace mirevo_web::server_supervisor {

// MIREVO_WEB_DESKTOP_PORT's rule: trimmed, an optional "+", decimal digits, at most 65535;
// anything else (or no value) gives 31415.
uint16_t first_port_from_env_value(const std::optional<std::string>& value);

// Keeps at most `limit` bytes of valid UTF-8 text: everything from the first character boundary
// at or after size - limit, found by scanning characters from the start.
void trim_output_tail(std::string& text, size_t limit = kServerOutputTailLimit);

// One read's bytes, converted on their own (a split character becomes U+FFFD), appended and
// trimmed under the tail's lock.
void append_output_chunk(ServerOutputTailState& tail, std::string_view chunk);

// The tail's text now.
std::string copy_output_tail(const ServerOutputTail& tail);

// The working directory of the server: the parent of `server_js`, "." when it has none.
std::filesystem::path server_working_dir(const std::filesystem::path& server_js);

}  // namespace mirevo_web::server_supervisor
