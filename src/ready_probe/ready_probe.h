// Port choice and the HTTP readiness probe of the local server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/socket.h"

namespace mirevo_web::ready_probe {

enum class ReadyOutcome { Ready, Exited, TimedOut };

// "0.0.0.0" and "::" become "127.0.0.1"; any other text is returned unchanged.
std::string probe_connect_host(std::string_view host);

// The first candidate from `first_port` (at most `port_span`, never past 65535) that no one
// accepts connections on.
std::optional<uint16_t> choose_free_port(std::string_view host, uint16_t first_port,
                                         uint16_t port_span);

// The probes' pace: the first retry `first_retry` after the first probe, each later one twice as
// far as the one before, up to `max_retry`. A notice brings a retry forward, though never closer
// than `min_spacing` to the start of the probe before it.
struct ProbeSchedule {
  std::chrono::milliseconds first_retry{10};
  std::chrono::milliseconds max_retry{300};
  std::chrono::milliseconds min_spacing{10};
};

// A sign, from any thread, that the next probe should not wait out its back-off: a server
// usually says something when it starts listening.
class ProbeWake {
 public:
  void notify();

 private:
  friend class ProbeWait;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// Polls the child and probes "GET /" until an "HTTP/" reply, the child's exit or the deadline;
// the first probe at once, the retries on `schedule`, brought forward by notices on `wake`. A
// reply counts only when the listening socket that gave it belongs to the child or to a process
// of the group it leads: another program that took the port answers like nobody.
ReadyOutcome wait_until_ready(ChildProcess& child, std::string_view host, uint16_t port,
                              uint64_t ready_timeout_ms, ProbeWake* wake = nullptr,
                              const ProbeSchedule& schedule = {});

}  // namespace mirevo_web::ready_probe
