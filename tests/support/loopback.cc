/*
 * Creates and probes loopback sockets for tests: bound or listening TCP sockets with optional
 * SO_REUSEADDR and dual-stack IPv6, the port a socket holds, free single ports and ranges of
 * listenable ports, a refusal check, and a minimal HTTP GET that reads only the status line. It
 * also reads request heads and writes replies for fake servers, and binds abstract unix sockets.
 * Every socket maker answers an invalid UniqueFd on failure; find_listening_range is the one
 * function here that throws.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace mirevo_test {

using mirevo_web::SocketAddr;
using mirevo_web::UniqueFd;

namespace {

UniqueFd bound_socket(const SocketAddr& address, bool reuse_address) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // When socket creation fails, the invalid descriptor is returned unchanged.
  if (!fd) return fd;
  if (reuse_address) {
    int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (address.storage.ss_family == AF_INET6) {
    int v6_only = 0;  // a dual-stack socket, as "::" gives by default
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // A failed bind closes the socket, so callers see only an invalid descriptor.
    fd.reset();
  }
  return fd;
}

}  // namespace

UniqueFd listen_at(const SocketAddr& address, ListenOptions options) {
  UniqueFd fd = bound_socket(address, options.reuse_address);
  // listen runs only on a socket that bound; when it fails, the socket is closed too.
  if (fd && ::listen(fd.get(), options.backlog) != 0) fd.reset();
  return fd;
}

UniqueFd listen_on(uint16_t port, ListenOptions options) {
  return listen_at(mirevo_web::loopback_socket_addr(port), options);
}

UniqueFd bind_loopback(uint16_t port, bool reuse_address) {
  return bound_socket(mirevo_web::loopback_socket_addr(port), reuse_address);
}

uint16_t local_port(const UniqueFd& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The answer is 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return 0;
}

// The bound socket closes on return, so nothing holds the port afterwards.
uint16_t free_port() { return local_port(bind_loopback(0)); }

uint16_t find_listening_range(size_t count, std::vector<UniqueFd>& listeners) {
  // The seed mixes the pid with random_device, so parallel test processes try different bases.
  std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                      static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Bases fall in 20000..49999.
    const auto base = static_cast<uint16_t>(20000 + random() % 30000);
    // Listeners from a failed attempt are closed before the next try.
    listeners.clear();
    bool all = true;
    // The loop stops at the first port that cannot be listened on.
    for (size_t i = 0; i < count && all; ++i) {
      auto fd = listen_on(static_cast<uint16_t>(base + i));
      all = fd.valid();
      if (all) listeners.push_back(std::move(fd));
    }
    if (all) return base;
  }
  listeners.clear();
  throw std::runtime_error("no free port range");
}

bool connection_refused(uint16_t port) {
  auto connected =
      mirevo_web::connect_stream(mirevo_web::loopback_socket_addr(port), {std::chrono::seconds(3)});
  // Only the Failed kind counts as refused; a successful connect or any other failure kind gives
  // false.
  return !connected && connected.error() == mirevo_web::SocketFailure::Failed;
}

std::optional<int> http_get_status(uint16_t port, const std::string& path) {
  const mirevo_web::SocketLimits limits{std::chrono::seconds(3)};
  auto stream = mirevo_web::connect_stream(mirevo_web::loopback_socket_addr(port), limits);
  if (!stream) return std::nullopt;
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  (void)mirevo_web::send_all(stream->get(), request, limits);
  // A single receive of at most 63 bytes is enough for a status line; "HTTP/1.1 200" is 12 bytes,
  // and its code starts at offset 9.
  char buffer[64] = {};
  auto got = mirevo_web::receive_some(stream->get(), buffer, sizeof buffer - 1, limits);
  if (!got || *got < 12 || std::string_view(buffer, 5) != "HTTP/") return std::nullopt;
  return std::atoi(buffer + 9);
}

std::string read_request_head(int connection) {
  std::string head;
  char buffer[4096];
  // Reading stops at the blank line, at EOF or on an error, and may take bytes past the head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  return head;
}

std::string http_ok_reply(std::string_view content_type, std::string_view body) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: ";
  reply.append(content_type);
  reply += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply.append(body);
  return reply;
}

UniqueFd bind_abstract_unix(std::string_view name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  // The name plus the leading NUL must fit in sun_path.
  if (!fd || name.size() + 1 > sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays 0 from the value-initialization, which puts the name in the abstract
  // namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length covers only the NUL and the name, with no trailing NUL, because an abstract name is
  // delimited by its length.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) fd.reset();
  return fd;
}

}  // namespace mirevo_test
