/*
 * Pulls a credential from the local server in one loopback HTTP/1.1 exchange and then writes it to
 * the store or clears the stored one. fetch_credential_response connects, sends the text from
 * credential_request_text and reads until the server closes. It works under a per-step time-out,
 * one deadline for the whole exchange and a byte cap. parse_credential_response checks the status
 * line, unframes the body and takes the "credential" member from the JSON.
 * sync_credential_from_port chains fetch, parse and store_synced_credential, stopping at the first
 * error text. SyncSlots counts the syncs in progress under its mutex, and each Held guard gives
 * its slot back when destroyed.
 */
#include "main/credential_exchange.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/socket.h"
#include "base/text.h"
#include "main/http_response.h"

namespace mirevo_web {
namespace {

// The longest a single read or write may wait.
constexpr auto kStepTimeout = std::chrono::seconds(5);

// Each step's own error text; failure_text uses it for any socket failure except a passed
// deadline.
const char* const kCannotConnect = "无法连接本地 server";
const char* const kSendFailed = "发送凭据请求失败";
const char* const kReadFailed = "读取凭据响应失败";

// Whole seconds when the count divides by 1000, else milliseconds: 10000 ms reads as 10 seconds,
// while 1500 ms stays as 1500 milliseconds.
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

// The exchange's failure as its text: the deadline's, else the step's own.
std::string failure_text(SocketFailure failure, const char* step_text,
                         const ExchangeLimits& limits) {
  // A passed deadline wins over the step's text, so the answer names the overall limit whichever
  // step ran out of time.
  if (failure == SocketFailure::DeadlinePassed) return deadline_text(limits);
  return step_text;
}

// Until the peer closes; never holds more than the limit.
Result<std::string> read_to_end(int fd, const SocketLimits& socket_limits,
                                const ExchangeLimits& limits) {
  std::string out;
  // One 8192-byte buffer is reused for every read; each receive takes at most that many bytes.
  std::vector<char> buffer(8192);
  for (;;) {
    auto got = receive_some(fd, buffer.data(), buffer.size(), socket_limits);
    if (!got) return unexpected(failure_text(got.error(), kReadFailed, limits));
    // Zero bytes means the peer closed: the text gathered so far, possibly empty, is the whole
    // response.
    if (*got == 0) return out;
    // Checked before the append, so the result never exceeds max_bytes. With 65536 as the limit,
    // 60000 bytes held and 8192 more received gives 68192, which refuses the whole reply. A reply
    // of exactly max_bytes passes.
    if (out.size() + *got > limits.max_bytes) return unexpected(too_large_text(limits));
    out.append(buffer.data(), *got);
  }
}

// An optional '+', then decimal digits only, at most 65535.
std::optional<uint16_t> parse_status_code(std::string_view text) {
  // Only one leading '+' is dropped; "+" alone leaves nothing and is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value stays at most 655359 and never overflows; leading
    // zeros pass, so "0200" gives 200.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

// A moved-from guard holds null, so only the guard that still owns the slot gives it back.
SyncSlots::Held::~Held() {
  if (slots_ == nullptr) return;
  std::lock_guard lock(slots_->mutex_);
  --slots_->taken_;
}

std::optional<SyncSlots::Held> SyncSlots::try_take() {
  std::lock_guard lock(mutex_);
  // Refuses at once instead of waiting; a limit of 0 refuses every call.
  if (taken_ >= limit_) return std::nullopt;
  ++taken_;
  // Counted under the lock before the guard exists; the move constructor nulls its source, so
  // moving the guard into the optional never gives the slot back twice.
  return Held(this);
}

std::string too_many_syncs_text(size_t limit) {
  return "同时进行的凭据同步过多（上限 " + std::to_string(limit) + " 个）";
}

std::string credential_request_text(uint16_t port, std::string_view token) {
  std::string port_text = std::to_string(port);
  // The request names the loopback host and port; "Connection: close" asks the server to close the
  // connection, which read_to_end takes as the end of the response.
  std::string request = "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:";
  request += port_text;
  request += "\r\nAuthorization: Bearer ";
  request += token;
  request += "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  return request;
}

Result<std::string> fetch_credential_response(uint16_t port, std::string_view token,
                                              const ExchangeLimits& limits) {
  // Computed once before the connect, so the connect, the send and every read share one deadline;
  // each_step adds the 5-second bound on each single wait.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  // The loopback connect ends at once but for a full backlog, so it has no time-out of its own;
  // the exchange's deadline bounds it all the same.
  auto connection =
      connect_stream(loopback_socket_addr(port), SocketLimits{std::nullopt, deadline});
  if (!connection) return unexpected(failure_text(connection.error(), kCannotConnect, limits));
  const SocketLimits each_step{kStepTimeout, deadline};
  if (auto sent = send_all(connection->get(), credential_request_text(port, token), each_step);
      !sent) {
    return unexpected(failure_text(sent.error(), kSendFailed, limits));
  }
  auto response = read_to_end(connection->get(), each_step, limits);
  // The read's own error text, whether for the deadline, a failed read or the size cap, passes
  // through unchanged.
  if (!response) return response;
  // A reply that is not valid UTF-8 is answered with the read failure's text.
  if (!is_valid_utf8(*response)) return unexpected(std::string(kReadFailed));
  return response;
}

Result<std::optional<std::string>> parse_credential_response(std::string_view response) {
  std::string_view head = response;
  std::string_view body;
  // Without a blank line the whole response counts as the head, and the body is empty.
  if (size_t split = response.find("\r\n\r\n"); split != std::string_view::npos) {
    head = response.substr(0, split);
    body = response.substr(split + 4);
  }
  // The status line runs up to the first '\n'; its second white-space-separated piece is the code,
  // as "200" in "HTTP/1.1 200 OK".
  std::string_view status_line = head.substr(0, head.find('\n'));
  auto pieces = split_unicode_white_space(status_line);
  std::optional<uint16_t> status;
  if (pieces.size() >= 2) status = parse_status_code(pieces[1]);
  if (!status) return unexpected(std::string("响应缺少状态行"));
  // 401 gets its own text before the general check that refuses any code outside 200 to 299.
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
  // A leading byte order mark is refused even when the parser accepted the rest.
  if (reply.is_discarded() || starts_with_bytes(*framed, "\xEF\xBB\xBF")) {
    return unexpected(std::string("凭据端点响应不是 JSON"));
  }

  // A reply that is not an object, lacks the member, holds a non-string value, or holds only white
  // space gives an empty optional. The stored credential is then cleared, which is not an error.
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
  // The boolean tells the caller which branch ran; an error from either callback is passed on as
  // its text.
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
  // Checked here as well as by callers, so a missing port never reaches the socket code.
  if (!port) return unexpected(std::string("server 尚未就绪"));
  auto response = fetch_credential_response(*port, token, limits);
  if (!response) return unexpected(std::move(response).error());
  auto credential = parse_credential_response(*response);
  if (!credential) return unexpected(std::move(credential).error());
  return store_synced_credential(*credential, write_credential, delete_credential);
}

}  // namespace mirevo_web
