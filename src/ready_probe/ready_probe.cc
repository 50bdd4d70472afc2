#include "ready_probe/ready_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ready_probe/listener_owner.h"

namespace mirevo_web::ready_probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPortProbeTimeout = std::chrono::seconds(1);
constexpr auto kReadyConnectTimeout = std::chrono::seconds(2);
constexpr auto kReadyIoTimeout = std::chrono::seconds(2);
// Past this many doublings every delay is at its ceiling.
constexpr size_t kMaxDoublings = 62;

void set_socket_timeouts(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  // Failures only leave the default (no time-out); the probe does not depend on them.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool socket_write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a server that went away must give an error, not SIGPIPE.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (sent == 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// One read of at most `size` bytes; -1 on failure or time-out.
ssize_t socket_read(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool probe_once(const std::string& host, uint16_t port, pid_t server) {
  auto address = resolve_first_socket_addr(host, port);
  if (!address) return false;
  auto stream = tcp_connect_timeout(*address, kReadyConnectTimeout);
  if (!stream) return false;
  set_socket_timeouts(stream->get(), kReadyIoTimeout);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!socket_write_all(stream->get(), request)) return false;
  char buffer[16];
  ssize_t got = socket_read(stream->get(), buffer, sizeof buffer);
  if (got < 5 || std::memcmp(buffer, "HTTP/", 5) != 0) return false;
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

std::optional<SocketAddr> resolve_first_socket_addr(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<SocketAddr> first;
  if (found != nullptr && found->ai_addrlen <= sizeof(sockaddr_storage)) {
    SocketAddr address;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    first = address;
  }
  ::freeaddrinfo(found);
  return first;
}

std::optional<UniqueFd> tcp_connect_timeout(const SocketAddr& address,
                                            std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd.get(), POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (ready == 0) return std::nullopt;
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return std::nullopt;
      }
      break;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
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
    if (!tcp_connect_timeout(*address, kPortProbeTimeout)) return port;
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
