// The credential pull from the local server: one HTTP/1.1 exchange on a loopback connection,
// then the credential store. Nothing here prints anything: the token and the credential are
// secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "credential_store/credential_store.h"

namespace mirevo_web {

using WriteCredential = std::function<Status(std::string_view credential)>;
using DeleteCredential = std::function<Status()>;

// What one exchange may take: a credential is at most 32 KiB, so a reply beyond `max_bytes` is no
// credential reply, and a server that keeps talking must not hold a worker thread for ever.
struct ExchangeLimits {
  size_t max_bytes = 65536;
  std::chrono::milliseconds deadline{10000};  // from the connect to the last byte
};

// At most `limit` syncs at once; more are refused at once, since a sync that waited would hold a
// worker thread all the same and a slow server could take the pool from every other command.
class SyncSlots {
 public:
  explicit SyncSlots(size_t limit) : limit_(limit) {}
  SyncSlots(const SyncSlots&) = delete;
  SyncSlots& operator=(const SyncSlots&) = delete;

  // A slot, given back when the returned guard goes; none while all are taken.
  class Held {
   public:
    explicit Held(SyncSlots* slots) : slots_(slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    SyncSlots* slots_;
  };
  std::optional<Held> try_take();
  size_t limit() const { return limit_; }

 private:
  std::mutex mutex_;
  const size_t limit_;
  size_t taken_ = 0;
};

// The refusal of a sync beyond the slots' limit.
std::string too_many_syncs_text(size_t limit);

// "GET /api/desktop/credential" with the shell token as bearer token.
std::string credential_request_text(uint16_t port, std::string_view token);

// Connects to 127.0.0.1:port, sends the request and reads until the server closes the
// connection (5 s read and write time-outs, and the limits' deadline and size over all); answers
// the whole response as UTF-8 text.
Result<std::string> fetch_credential_response(uint16_t port, std::string_view token,
                                              const ExchangeLimits& limits = {});

// The response's trimmed, non-empty "credential" text, none when the reply carries none, or
// the error of a status that is not 2xx or a body (chunked, Content-Length or up to the close)
// that is not one JSON value.
Result<std::optional<std::string>> parse_credential_response(std::string_view response);

// Stores the received credential (true) or clears the stored one (false).
Result<bool> store_synced_credential(const std::optional<std::string>& credential,
                                     const WriteCredential& write_credential,
                                     const DeleteCredential& delete_credential);

// The whole pull against the server on `port`; none answers "server 尚未就绪".
Result<bool> sync_credential_from_port(
    std::optional<uint16_t> port, const std::string& token,
    const WriteCredential& write_credential = credential_store::write_stored_credential,
    const DeleteCredential& delete_credential = credential_store::delete_stored_credential,
    const ExchangeLimits& limits = {});

}  // namespace mirevo_web
