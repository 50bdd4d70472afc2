// The body of an HTTP/1.1 response as its framing says: a chunked body decoded, a Content-Length
// honoured, otherwise everything up to the close.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirevo_web {

// `head` is the status line and the header lines (LF or CRLF ended), `raw_body` every byte after
// the blank line. None when the framing is broken: a malformed chunked body, a Content-Length
// that is no number or disagrees with itself, or fewer bytes than it announces. Bytes after the
// framed body are not part of it.
std::optional<std::string> framed_response_body(std::string_view head, std::string_view raw_body);

// A whole chunked body: hexadecimal sizes, extensions after ";" and trailer lines ignored, ended
// by the zero chunk and a blank line. None when it is malformed or cut short.
std::optional<std::string> decode_chunked_body(std::string_view raw);

}  // namespace mirevo_web
