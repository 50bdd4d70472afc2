#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {

size_t WireBody::size() const {
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  return total;
}

std::string WireBody::take_bytes() {
  std::string bytes;
  if (pieces.size() == 1) {
    bytes = std::move(pieces.front());
  } else {
    bytes.reserve(size());
    for (const std::string& piece : pieces) bytes += piece;
  }
  pieces.clear();
  return bytes;
}

bool json_nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        // Skip the string: to its closing quote, past escaped characters.
        for (++at;; at += 2) {
          at = text.find_first_of("\"\\", at);
          if (at == std::string_view::npos) return false;
          if (text[at] == '"') break;
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string body_too_large_text(std::string_view command) {
  return "the body of command `" + std::string(command) + "` is larger than " +
         std::to_string(kMaxIpcBodyBytes >> 20) + " MiB (" + std::to_string(kMaxIpcBodyBytes) +
         " bytes), the most the IPC bridge accepts";
}

std::string body_too_deep_text(std::string_view command) {
  return "the body of command `" + std::string(command) +
         "` nests arrays and objects deeper than " + std::to_string(kMaxIpcBodyDepth) +
         " levels, the most the IPC bridge accepts";
}

Result<InvokeBody> decode_wire_body(std::string_view command, WireBody&& body) {
  if (body.size() > kMaxIpcBodyBytes) return unexpected(body_too_large_text(command));
  const std::string bytes = body.take_bytes();
  if (body.octet_stream) return InvokeBody(RawBytes(bytes.begin(), bytes.end()));
  if (bytes.empty()) return InvokeBody(Json::object());
  if (json_nests_deeper_than(bytes, kMaxIpcBodyDepth)) {
    return unexpected(body_too_deep_text(command));
  }
  Json parsed = Json::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) return InvokeBody(RawBytes(bytes.begin(), bytes.end()));
  return InvokeBody(std::move(parsed));
}

}  // namespace mirevo_web::window_shell
