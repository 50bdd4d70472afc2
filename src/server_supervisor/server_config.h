// The settings of one server start, and the spawn of the server child with its pipe readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "ready_probe/ready_probe.h"

namespace mirevo_web::server_supervisor {

inline constexpr uint16_t kDefaultFirstPort = 31415;
inline constexpr uint16_t kPortSpan = 20;
inline constexpr uint64_t kReadyTimeoutMs = 60000;
inline constexpr size_t kServerOutputTailLimit = 4096;

struct ServerConfig {
  std::filesystem::path server_js;
  std::filesystem::path node_bin;
  std::string host = "127.0.0.1";
  std::map<std::string, std::string> env;  // the extra variables of the server
  uint64_t ready_timeout_ms = kReadyTimeoutMs;
  uint16_t first_port = kDefaultFirstPort;
  uint16_t port_span = kPortSpan;
};

// The stored credential as the server may get it, read afresh: none when nothing is stored, the
// store failed, or it holds a NUL (with one line on standard error). Blocks for the store's
// answer over D-Bus.
std::optional<std::string> read_server_credential();

// Reads the environment afresh, with the stored credential handed in (none: nothing to pass);
// never fails. One longer than the store's limit is left out, with one line on standard error.
ServerConfig build_server_config(const std::filesystem::path& server_js,
                                 const std::filesystem::path& node_bin,
                                 std::optional<std::string> credential);

// The last bytes of the server's standard error, shared by the reader thread and the start
// (and, for a running server, the supervisor).
struct ServerOutputTailState {
  std::mutex mutex;
  std::string text;
  bool ended = false;  // the reader has seen the pipe's end
  std::condition_variable ended_changed;
};
using ServerOutputTail = std::shared_ptr<ServerOutputTailState>;

// The tail's text once the reader has read to the pipe's end, or after `wait` at most: a
// server's last words may still be in the pipe when its exit is seen.
std::string copy_output_tail_at_end(const ServerOutputTail& tail, std::chrono::milliseconds wait);
// How long an ended server's last words are waited for; a helper of its group that keeps the
// pipe open must not hold a report up for long.
inline constexpr std::chrono::milliseconds kLastWordsWait{1000};

struct SpawnedServer {
  ChildProcess child;
  ServerOutputTail tail;
  // Notified by the reader threads whenever the server writes, on either pipe.
  std::shared_ptr<ready_probe::ProbeWake> output_seen;
};

// Starts `node_bin server_js` on `port` in a process group of its own; the output pipes
// already belong to two detached reader threads. The error is the OS error text.
Result<SpawnedServer> spawn_server(const ServerConfig& config, uint16_t port);

}  // namespace mirevo_web::server_supervisor
