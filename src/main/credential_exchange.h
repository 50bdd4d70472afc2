// The credential pull from the local server: one HTTP/1.1 exchange on a loopback connection,
// then the credential store. Nothing here prints anything: the token and the credential are
// secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "credential_store/credential_store.h"

namespace mirevo_web {

using WriteCredential = std::function<Status(std::string_view credential)>;
using DeleteCredential = std::function<Status()>;

// "GET /api/desktop/credential" with the shell token as bearer token.
std::string credential_request_text(uint16_t port, std::string_view token);

// Connects to 127.0.0.1:port, sends the request and reads until the server closes the
// connection (5 s read and write time-outs); answers the whole response as UTF-8 text.
Result<std::string> fetch_credential_response(uint16_t port, std::string_view token);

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
    const DeleteCredential& delete_credential = credential_store::delete_stored_credential);

}  // namespace mirevo_web
