#include "main/credential_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "main/http_response.h"

namespace mirevo_web {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a single read or write may wait.
constexpr auto kStepTimeout = std::chrono::seconds(5);

const char* const kCannotConnect = "无法连接本地 server";
const char* const kSendFailed = "发送凭据请求失败";
const char* const kReadFailed = "读取凭据响应失败";

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " 秒";
  return std::to_string(duration.count()) + " 毫秒";
}

std::string deadline_text(const ExchangeLimits& limits) {
  return "凭据同步超时（上限 " + duration_text(limits.deadline) + "）";
}

std::string too_large_text(const ExchangeLimits& limits) {
  return "凭据响应过大（上限 " + std::to_string(limits.max_bytes) + " 字节）";
}

enum class Waited { Ready, StepTimedOut, DeadlinePassed, Failed };

// Waits for `events` on a non-blocking socket: at most `step` (none: no limit of its own), and
// never past `deadline`. Ready also covers errors and hang-ups, which the next call reports.
Waited wait_for(int fd, short events, std::optional<Clock::duration> step,
                Clock::time_point deadline) {
  const auto step_end = step ? Clock::now() + *step : deadline;
  const auto until = std::min(step_end, deadline);
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return deadline <= step_end ? Waited::DeadlinePassed : Waited::StepTimedOut;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd watch{fd, events, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return Waited::Failed;
    if (ready > 0) return Waited::Ready;
  }
}

// The loopback connect ends at once but for a full backlog, so it has no time-out of its own;
// the exchange's deadline bounds it all the same.
Status connect_loopback(int fd, uint16_t port, Clock::time_point deadline,
                        const ExchangeLimits& limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  // Interrupted, it goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return unexpected(std::string(kCannotConnect));
  switch (wait_for(fd, POLLOUT, std::nullopt, deadline)) {
    case Waited::Ready:
      break;
    case Waited::DeadlinePassed:
      return unexpected(deadline_text(limits));
    case Waited::StepTimedOut:
    case Waited::Failed:
      return unexpected(std::string(kCannotConnect));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return unexpected(std::string(kCannotConnect));
  }
  return {};
}

Status write_all(int fd, std::string_view bytes, Clock::time_point deadline,
                 const ExchangeLimits& limits) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return unexpected(std::string(kSendFailed));
    }
    Waited waited = wait_for(fd, POLLOUT, kStepTimeout, deadline);
    if (waited == Waited::DeadlinePassed) return unexpected(deadline_text(limits));
    if (waited != Waited::Ready) return unexpected(std::string(kSendFailed));
  }
  return {};
}

// Until the peer closes; never holds more than the limit.
Result<std::string> read_to_end(int fd, Clock::time_point deadline, const ExchangeLimits& limits) {
  std::string out;
  std::vector<char> buffer(8192);
  for (;;) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      if (out.size() + static_cast<size_t>(got) > limits.max_bytes) {
        return unexpected(too_large_text(limits));
      }
      out.append(buffer.data(), static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(std::string(kReadFailed));
    Waited waited = wait_for(fd, POLLIN, kStepTimeout, deadline);
    if (waited == Waited::DeadlinePassed) return unexpected(deadline_text(limits));
    if (waited != Waited::Ready) return unexpected(std::string(kReadFailed));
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

SyncSlots::Held::~Held() {
  if (slots_ == nullptr) return;
  std::lock_guard lock(slots_->mutex_);
  --slots_->taken_;
}

std::optional<SyncSlots::Held> SyncSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= limit_) return std::nullopt;
  ++taken_;
  return Held(this);
}

std::string too_many_syncs_text(size_t limit) {
  return "同时进行的凭据同步过多（上限 " + std::to_string(limit) + " 个）";
}

std::string credential_request_text(uint16_t port, std::string_view token) {
  std::string port_text = std::to_string(port);
  std::string request = "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:";
  request += port_text;
  request += "\r\nAuthorization: Bearer ";
  request += token;
  request += "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  return request;
}

Result<std::string> fetch_credential_response(uint16_t port, std::string_view token,
                                              const ExchangeLimits& limits) {
  const auto deadline = Clock::now() + limits.deadline;
  UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) return unexpected(std::string(kCannotConnect));
  if (Status connected = connect_loopback(connection.get(), port, deadline, limits); !connected) {
    return unexpected(std::move(connected).error());
  }
  if (Status sent =
          write_all(connection.get(), credential_request_text(port, token), deadline, limits);
      !sent) {
    return unexpected(std::move(sent).error());
  }
  auto response = read_to_end(connection.get(), deadline, limits);
  if (!response) return response;
  if (!is_valid_utf8(*response)) return unexpected(std::string(kReadFailed));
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
                                       const DeleteCredential& delete_credential,
                                       const ExchangeLimits& limits) {
  if (!port) return unexpected(std::string("server 尚未就绪"));
  auto response = fetch_credential_response(*port, token, limits);
  if (!response) return unexpected(std::move(response).error());
  auto credential = parse_credential_response(*response);
  if (!credential) return unexpected(std::move(credential).error());
  return store_synced_credential(*credential, write_credential, delete_credential);
}

}  // namespace mirevo_web
