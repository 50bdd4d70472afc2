#include "ready_probe/ready_probe.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "ready_probe/listener_owner.h"
#include "ready_probe/testing.h"

namespace mirevo_web::ready_probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPortProbeTimeout = std::chrono::seconds(1);
// Each of the probe's connect, write and read.
constexpr auto kReadyStepTimeout = std::chrono::seconds(2);
// Past this many doublings every delay is at its ceiling.
constexpr size_t kMaxDoublings = 62;

bool probe_once(const std::string& host, uint16_t port, pid_t server) {
  auto address = resolve_first_socket_addr(host, port);
  if (!address) return false;
  const SocketLimits limits{kReadyStepTimeout};
  auto stream = connect_stream(*address, limits);
  if (!stream) return false;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!send_all(stream->get(), request, limits)) return false;
  char buffer[16];
  auto got = receive_some(stream->get(), buffer, sizeof buffer, limits);
  if (!got || *got < 5 || std::memcmp(buffer, "HTTP/", 5) != 0) return false;
  // Looked up only now, once per answer: readiness comes no later than the answer itself.
  return listener_held_by_server(*address, server);
}

}  // namespace

// The waits between probes: the back-off, cut short by a notice that came after the probe began.
class ProbeWait {
 public:
  ProbeWait(ProbeWake* wake, std::chrono::milliseconds min_spacing)
      : wake_(wake), min_spacing_(min_spacing) {}

  // Called as a probe begins: notices from now on count for the wait after it.
  void probe_begins() {
    probe_began_ = Clock::now();
    if (wake_ == nullptr) return;
    std::lock_guard lock(wake_->mutex_);
    seen_ = wake_->count_;
  }

  void wait(std::chrono::milliseconds delay) {
    const auto latest = Clock::now() + delay;
    if (wake_ == nullptr) return std::this_thread::sleep_until(latest);
    {
      std::unique_lock lock(wake_->mutex_);
      if (!wake_->changed_.wait_until(lock, latest, [&] { return wake_->count_ != seen_; })) {
        return;
      }
    }
    std::this_thread::sleep_until(std::min(latest, probe_began_ + min_spacing_));
  }

 private:
  ProbeWake* wake_;
  std::chrono::milliseconds min_spacing_;
  uint64_t seen_ = 0;
  Clock::time_point probe_began_;
};

std::chrono::milliseconds retry_delay(const ProbeSchedule& schedule, size_t retry) {
  auto delay = schedule.first_retry;
  for (size_t doubled = 0; doubled < std::min(retry, kMaxDoublings); ++doubled) {
    if (delay >= schedule.max_retry) break;
    delay *= 2;
  }
  return std::min(delay, schedule.max_retry);
}

void ProbeWake::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

std::string probe_connect_host(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
}

std::optional<uint16_t> choose_free_port(std::string_view host, uint16_t first_port,
                                         uint16_t port_span) {
  const std::string connect_host = probe_connect_host(host);
  for (uint32_t offset = 0; offset < port_span; ++offset) {
    const uint32_t candidate = uint32_t{first_port} + offset;
    if (candidate > 65535) break;
    const auto port = static_cast<uint16_t>(candidate);
    auto address = resolve_first_socket_addr(connect_host, port);
    if (!address) continue;
    // Someone accepting there means the port is taken; any connect failure means it is free.
    if (!connect_stream(*address, SocketLimits{kPortProbeTimeout})) return port;
  }
  return std::nullopt;
}

ReadyOutcome wait_until_ready(ChildProcess& child, std::string_view host, uint16_t port,
                              uint64_t ready_timeout_ms, ProbeWake* wake,
                              const ProbeSchedule& schedule) {
  const std::string probe_host = probe_connect_host(host);
  // Capped so that an absurd time-out cannot overflow the clock (about 31 years).
  const uint64_t capped_ms = std::min<uint64_t>(ready_timeout_ms, 1'000'000'000'000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(capped_ms);
  ProbeWait between(wake, schedule.min_spacing);
  for (size_t retry = 0;; retry = std::min(retry + 1, kMaxDoublings)) {
    auto polled = child.try_wait();
    if (polled && *polled) return ReadyOutcome::Exited;
    between.probe_begins();
    if (probe_once(probe_host, port, child.pid())) return ReadyOutcome::Ready;
    if (Clock::now() >= deadline) return ReadyOutcome::TimedOut;
    between.wait(retry_delay(schedule, retry));
  }
}

}  // namespace mirevo_web::ready_probe
