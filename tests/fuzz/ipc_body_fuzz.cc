// libFuzzer target: command bodies as a hostile page could send them, through the bridge's
// decoding and then every way the commands read arguments from them (typed reads, records
// moved out of the body, events written back as script text).
//
// The first input byte says how the rest becomes a body:
//   0x00-0x3f  JSON text, read in two pieces split at the second byte
//   0x40-0x5f  the rest nested in arrays as deep as the next two bytes say (up to 65,535),
//              as the message of a relay envelope
//   0x60-0x63  the rest repeated as many times as the next two bytes say (up to 65,535,
//              within the size limit), comma-separated in an array, as the message of a relay
//              envelope: a few bytes amplified to millions of values (a narrow range: such
//              bodies cost megabytes; run.sh tries the ones at the value limit once)
//   0x64-0x7f  JSON text, as 0x00-0x3f
//   0x80-0xff  an octet-stream body
// Bodies past the size limit cost a 16 MiB buffer each: they are tried once, at start. Every
// body the pre-scan lets through parses to no more values than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "native_layout/geometry.h"
#include "pane_relay/envelope.h"
#include "window_shell/invoke.h"
#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {
namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kEnvelopeStart = R"({"envelope":{"instanceId":"a","epoch":1,"message":)";

// The rest repeated `count` times inside an array, cut short of the size limit.
std::string repeated(std::string_view rest) {
  size_t count = 0;
  if (rest.size() >= 2) {
    count = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
  }
  std::string text(kEnvelopeStart);
  text += '[';
  const size_t room = kMaxIpcBodyBytes - text.size() - 3;
  for (size_t i = 0; i < count && text.size() + rest.size() + 1 < room; ++i) {
    if (i > 0) text += ',';
    text += rest;
  }
  text += "]}}";
  return text;
}

// Arrays, objects, member names and scalars in a parsed value, without recursion.
size_t count_values(const Json& value) {
  size_t count = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* next = pending.back();
    pending.pop_back();
    ++count;
    if (next->is_object()) {
      for (const auto& [key, member] : next->items()) {
        ++count;
        pending.push_back(&member);
      }
    } else if (next->is_array()) {
      for (const Json& element : *next) pending.push_back(&element);
    }
  }
  return count;
}

WireBody body_for(uint8_t mode, std::string_view rest) {
  if (mode >= 0x80) return WireBody{{std::string(rest)}, true};
  if (mode >= 0x60 && mode <= 0x63) return WireBody{{repeated(rest)}};
  if (mode >= 0x40 && mode < 0x60) {
    size_t depth = 0;
    if (rest.size() >= 2) {
      depth = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
      rest.remove_prefix(2);
    }
    std::string text(kEnvelopeStart);
    text.append(depth, '[');
    text += rest;
    text.append(depth, ']');
    text += "}}";
    return WireBody{{std::move(text)}};
  }
  size_t split = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % rest.size();
  return WireBody{{std::string(rest.substr(0, split)), std::string(rest.substr(split))}};
}

void read_arguments(Invocation& call) {
  (void)arg_string(call, "instanceId");
  (void)arg_u64(call, "epoch");
  (void)arg_f64(call, "x");
  (void)arg_bool(call, "visible");
  (void)arg_optional_string(call, "chromeBoot");
  (void)arg_optional_u64(call, "revision");
  (void)arg_optional_f64(call, "scaleFactor");
  if (auto envelope = arg_take(call, "envelope")) {
    if (auto read = pane_relay::deserialize_relay_envelope(std::move(*envelope))) {
      const std::string payload = pane_relay::write_relay_envelope(*read);
      check(!Json::parse(payload, nullptr, false).is_discarded());
      check(is_valid_utf8(js_string_literal(payload)));
    }
  }
  if (auto metrics = arg_take(call, "metrics")) {
    (void)native_layout::decode_layout_metrics(*metrics);
  }
  if (auto payload = arg_take(call, "payload")) {
    const std::string literal = js_string_literal(json_write(*payload));
    check(literal.find("\xE2\x80\xA8") == std::string::npos);
  }
}

}  // namespace
}  // namespace mirevo_web::window_shell

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace mirevo_web::window_shell;
  for (bool octet_stream : {false, true}) {
    WireBody over{{std::string(kMaxIpcBodyBytes, '['), "]"}, octet_stream};
    auto decoded = decode_wire_body("fuzz", std::move(over));
    check(!decoded && decoded.error() == body_too_large_text("fuzz"));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirevo_web::window_shell;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  WireBody body = body_for(data[0], rest);
  const size_t body_size = body.size();
  Invocation call{"fuzz", std::move(body), "main", "main", AppHandle(), nullptr, {}};
  std::string refusal;
  call.resolver = [&refusal](mirevo_web::Result<std::string> answer) {
    mirevo_web::window_shell::check(!answer);
    refusal = answer.error();
  };
  if (!decode_invoke_body(call)) {
    const bool too_large = refusal == body_too_large_text("fuzz");
    check(too_large || refusal == body_too_deep_text("fuzz") ||
          refusal == body_too_many_values_text("fuzz") ||
          refusal.starts_with("the body of command `fuzz` is not valid "));
    check(too_large == (body_size > kMaxIpcBodyBytes));
    return 0;
  }
  check(body_size <= kMaxIpcBodyBytes);
  if (const auto* parsed = std::get_if<mirevo_web::Json>(&call.body)) {
    check(count_values(*parsed) <= kMaxIpcBodyValues);
  }
  read_arguments(call);
  return 0;
}
