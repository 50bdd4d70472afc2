/*
 * Bounded, non-blocking TCP helpers: address lookup, connecting, sending every byte and receiving
 * some. Each call first tries its system call and, only when that would block, waits through
 * wait_ready, which polls for at most one step and never past the deadline. Passing the same
 * SocketLimits to every call of one exchange makes the deadline bound the whole exchange while the
 * step bounds each single wait. Errors are reduced to a SocketFailure; errno is not passed on.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace mirevo_web {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events`: at most one step and never past the deadline. A socket error or hang-up
// counts as ready; the next call on the socket reports it.
Result<void, SocketFailure> wait_ready(int fd, short events, const SocketLimits& limits) {
  // With no step the wait is bounded by the deadline alone. Example: a step of 2 s with the
  // deadline 5 s away gives until = now + 2 s; with the deadline 1 s away, until is the deadline.
  const auto step_end = limits.step ? Clock::now() + *limits.step : limits.deadline;
  const auto until = std::min(step_end, limits.deadline);
  for (;;) {
    const auto now = Clock::now();
    // When the deadline is no later than the step's end, running out is DeadlinePassed, otherwise
    // StepTimedOut; with no step the two are equal, so it is always DeadlinePassed.
    if (now >= until) {
      return unexpected(limits.deadline <= step_end ? SocketFailure::DeadlinePassed
                                                    : SocketFailure::StepTimedOut);
    }
    // Rounded up so that 0.4 ms left polls for 1 ms rather than 0, which would return at once and
    // spin; clamped because poll takes an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd watch{fd, events, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready > 0) return {};
    // A timeout or EINTR loops back and is measured against the same `until`, so interruptions
    // never lengthen the wait.
    if (ready < 0 && errno != EINTR) return unexpected(SocketFailure::Failed);
  }
}

}  // namespace

// AI_NUMERICSERV because the service is the port's decimal text, so no service name is looked up.
// Only the first entry is used; one too large for sockaddr_storage gives none.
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

// SocketAddr's storage starts zeroed, so the unused bytes of the sockaddr_in stay zero.
SocketAddr loopback_socket_addr(uint16_t port) {
  SocketAddr address;
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  ipv4->sin_family = AF_INET;
  ipv4->sin_port = htons(port);
  ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof(sockaddr_in);
  return address;
}

Result<UniqueFd, SocketFailure> connect_stream(const SocketAddr& address,
                                               const SocketLimits& limits) {
  // The family comes from the address, so IPv4 and IPv6 both work; non-blocking so connect returns
  // at once and the wait stays bounded by poll.
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return unexpected(SocketFailure::Failed);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return fd;
  }
  // Interrupted, it goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return unexpected(SocketFailure::Failed);
  if (auto waited = wait_ready(fd.get(), POLLOUT, limits); !waited) {
    return unexpected(waited.error());
  }
  // Writability only says the connect finished; SO_ERROR tells how, and a refusal (ECONNREFUSED)
  // becomes Failed.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return unexpected(SocketFailure::Failed);
  }
  return fd;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. Each partial send
// shortens the view; each blocked attempt waits at most one step.
Result<void, SocketFailure> send_all(int fd, std::string_view bytes, const SocketLimits& limits) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A send of 0 with bytes still left counts as a failure rather than being retried.
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return unexpected(SocketFailure::Failed);
    }
    if (auto waited = wait_ready(fd, POLLOUT, limits); !waited) return waited;
  }
  return {};
}

// Returns as soon as recv gives anything, including 0 after the peer's orderly shutdown; only
// EAGAIN leads to a wait.
Result<size_t, SocketFailure> receive_some(int fd, char* buffer, size_t size,
                                           const SocketLimits& limits) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(SocketFailure::Failed);
    if (auto waited = wait_ready(fd, POLLIN, limits); !waited) return unexpected(waited.error());
  }
}

}  // namespace mirevo_web
