#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {

bool json_nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        // Skip the string: to its closing quote, past escaped characters.
        for (++at; at < text.size(); ++at) {
          at = text.find_first_of("\"\\", at);
          if (at == std::string_view::npos) return false;
          if (text[at] == '"') break;
          ++at;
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
  if (body.bytes.size() > kMaxIpcBodyBytes) return unexpected(body_too_large_text(command));
  if (body.octet_stream) return InvokeBody(RawBytes(body.bytes.begin(), body.bytes.end()));
  if (body.bytes.empty()) return InvokeBody(Json::object());
  if (json_nests_deeper_than(body.bytes, kMaxIpcBodyDepth)) {
    return unexpected(body_too_deep_text(command));
  }
  Json parsed = Json::parse(body.bytes, nullptr, false);
  if (parsed.is_discarded()) return InvokeBody(RawBytes(body.bytes.begin(), body.bytes.end()));
  return InvokeBody(std::move(parsed));
}

}  // namespace mirevo_web::window_shell
