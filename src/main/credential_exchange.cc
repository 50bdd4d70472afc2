#include "main/credential_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "main/http_response.h"

namespace mirevo_web {
namespace {

constexpr int kSocketTimeoutSeconds = 5;

// A blocking connect; an interrupted one goes on in the background, so wait for its outcome
// instead of connecting again.
std::optional<UniqueFd> connect_loopback(uint16_t port) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    return socket_fd;
  }
  if (errno != EINTR) return std::nullopt;
  pollfd watch{socket_fd.get(), POLLOUT, 0};
  while (::poll(&watch, 1, -1) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return std::nullopt;
  }
  return socket_fd;
}

void set_socket_timeouts(int fd) {
  timeval timeout{kSocketTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Until the peer closes; a read that waits past the time-out fails with EAGAIN.
bool read_to_end(int fd, std::string& out) {
  std::vector<char> buffer(8192);
  for (;;) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
}

// An optional '+', then decimal digits only, at most 65535.
std::optional<uint16_t> parse_status_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string credential_request_text(uint16_t port, std::string_view token) {
  std::string port_text = std::to_string(port);
  std::string request = "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:";
  request += port_text;
  request += "\r\nAuthorization: Bearer ";
  request += token;
  request += "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  return request;
}

Result<std::string> fetch_credential_response(uint16_t port, std::string_view token) {
  auto connection = connect_loopback(port);
  if (!connection) return unexpected(std::string("无法连接本地 server"));
  set_socket_timeouts(connection->get());
  if (!write_all(connection->get(), credential_request_text(port, token))) {
    return unexpected(std::string("发送凭据请求失败"));
  }
  std::string response;
  if (!read_to_end(connection->get(), response) || !is_valid_utf8(response)) {
    return unexpected(std::string("读取凭据响应失败"));
  }
  return response;
}

Result<std::optional<std::string>> parse_credential_response(std::string_view response) {
  std::string_view head = response;
  std::string_view body;
  if (size_t split = response.find("\r\n\r\n"); split != std::string_view::npos) {
    head = response.substr(0, split);
    body = response.substr(split + 4);
  }
  std::string_view status_line = head.substr(0, head.find('\n'));
  auto pieces = split_unicode_white_space(status_line);
  std::optional<uint16_t> status;
  if (pieces.size() >= 2) status = parse_status_code(pieces[1]);
  if (!status) return unexpected(std::string("响应缺少状态行"));
  if (*status == 401) return unexpected(std::string("凭据端点拒绝了壳 token"));
  if (*status < 200 || *status > 299) {
    return unexpected("凭据端点返回 " + std::to_string(*status));
  }

  // The request speaks HTTP/1.1, so the reply may come chunked (Node's default) or with a length.
  std::optional<std::string> framed = framed_response_body(head, body);
  if (!framed) return unexpected(std::string("凭据端点响应不是 JSON"));

  // Surrounding JSON white space is allowed; anything else around the value is not (the
  // reader would skip a byte order mark, JSON has none).
  nlohmann::json reply = nlohmann::json::parse(*framed, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || starts_with_bytes(*framed, "\xEF\xBB\xBF")) {
    return unexpected(std::string("凭据端点响应不是 JSON"));
  }

  if (reply.is_object()) {
    auto member = reply.find("credential");
    if (member != reply.end() && member->is_string()) {
      std::string_view trimmed = trim_unicode(member->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
    }
  }
  return std::optional<std::string>();
}

Result<bool> store_synced_credential(const std::optional<std::string>& credential,
                                     const WriteCredential& write_credential,
                                     const DeleteCredential& delete_credential) {
  if (credential) {
    auto written = write_credential(*credential);
    if (!written) return unexpected(std::move(written).error());
    return true;
  }
  auto deleted = delete_credential();
  if (!deleted) return unexpected(std::move(deleted).error());
  return false;
}

Result<bool> sync_credential_from_port(std::optional<uint16_t> port, const std::string& token,
                                       const WriteCredential& write_credential,
                                       const DeleteCredential& delete_credential) {
  if (!port) return unexpected(std::string("server 尚未就绪"));
  auto response = fetch_credential_response(*port, token);
  if (!response) return unexpected(std::move(response).error());
  auto credential = parse_credential_response(*response);
  if (!credential) return unexpected(std::move(credential).error());
  return store_synced_credential(*credential, write_credential, delete_credential);
}

}  // namespace mirevo_web
