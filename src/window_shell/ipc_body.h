// The body of a command call: as the bridge read it, and decoded into the call's arguments.
// Decoding runs where the command runs (the main thread, or the worker of a worker command), so
// a large body never holds up the main loop for a command that does not run there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mirevo_web::window_shell {

// The largest body the bridge reads. Far above any argument a page has reason to send (a
// credential, a relay message), low enough that reading and parsing it never takes long.
inline constexpr size_t kMaxIpcBodyBytes = size_t{16} << 20;
// The deepest nesting of arrays and objects the bridge parses (the argument object itself is
// level 1). Deep enough for any real message; shallow enough that every later step that walks
// a value recursively (writing it, reading a record) stays far from the end of a thread's stack.
inline constexpr size_t kMaxIpcBodyDepth = 512;

using RawBytes = std::vector<uint8_t>;

// The request body as read, not yet decoded: its bytes in the pieces they were read in, so
// that reading never copies what it has read so far (that is left to the decoding thread).
struct WireBody {
  std::vector<std::string> pieces;
  bool octet_stream = false;  // sent as application/octet-stream

  size_t size() const;
  // The bytes in one piece; the body is empty afterwards.
  std::string take_bytes();
};

// Json: the argument object (or any JSON value a page sent); RawBytes: a bytes payload;
// WireBody: not decoded yet.
using InvokeBody = std::variant<Json, RawBytes, WireBody>;

// Whether arrays and objects nest deeper than `limit` anywhere outside strings. One pass, no
// recursion and no allocation; for text that is not JSON it still counts brackets outside
// strings, which bounds how deep a parser can get before it fails.
bool json_nests_deeper_than(std::string_view text, size_t limit);

std::string body_too_large_text(std::string_view command);
std::string body_too_deep_text(std::string_view command);

// Decodes a body read for `command`: octet-stream bodies stay bytes, an empty body is an empty
// object, text that is not JSON is a bytes payload (its arguments then answer the bytes-payload
// error). Bodies over either limit are refused with the texts above.
Result<InvokeBody> decode_wire_body(std::string_view command, WireBody&& body);

}  // namespace mirevo_web::window_shell
