/*
 * Turns a command's request body, read in pieces, into raw bytes or a parsed JSON value, refusing
 * bodies over the byte, depth or value limits with texts that name the command. A single pass
 * without recursion bounds nesting and value count before the full parse runs, and a SAX pass over
 * a failed body recovers where and why parsing stopped. IpcBodyBudget counts in-flight bytes under
 * a mutex shared by all threads. Each IpcBodyShare holds one body's part of that budget, grows and
 * shrinks it, and gives all of it back when destroyed.
 */
#include "window_shell/ipc_body.h"

#include <algorithm>

#include "base/text.h"

namespace mirevo_web::window_shell {
namespace {

// Any byte that is not whitespace, punctuation or a quote belongs to a number or literal, and a
// run of such bytes is one value: "true,12" holds two.
bool scalar_byte(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ':':
    case '"':
      return false;
    default:
      return true;
  }
}

// Accepts every value and keeps where and why the parse failed: the parser's own words, without
// the text it last read (which would echo the body back).
struct ParseFailure {
  size_t position = 0;
  std::string reason;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t at, const std::string&, const nlohmann::detail::exception& error) {
    position = at > 0 ? at - 1 : 0;  // the parser counts the bytes read, the bad one included
    std::string_view what = error.what();
    // Keeps what follows the first " - ", or the whole message when there is none; cutting at ";
    // last read" keeps everything when that marker is absent, since find then returns npos.
    if (size_t dash = what.find(" - "); dash != std::string_view::npos) {
      what.remove_prefix(dash + 3);
    }
    reason = std::string(what.substr(0, what.find("; last read")));
    // Returning false stops the parse at the first error.
    return false;
  }
};

}  // namespace

size_t WireBody::size() const {
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  return total;
}

std::string WireBody::take_bytes() {
  std::string bytes;
  // A single piece is moved out rather than copied.
  if (pieces.size() == 1) {
    bytes = std::move(pieces.front());
  } else {
    bytes.reserve(size());
    for (const std::string& piece : pieces) bytes += piece;
  }
  pieces.clear();
  return bytes;
}

JsonShape scan_json_shape(std::string_view text, size_t depth_limit, size_t value_limit) {
  size_t depth = 0;
  size_t values = 0;
  bool in_scalar = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (scalar_byte(c)) {
      // A value is counted only where a scalar run starts: "[12,34]" counts the array and two
      // numbers, 3 in all.
      if (!in_scalar && ++values > value_limit) return JsonShape::TooManyValues;
      in_scalar = true;
      continue;
    }
    in_scalar = false;
    switch (c) {
      case '"':
        if (++values > value_limit) return JsonShape::TooManyValues;
        // Skip the string: to its closing quote, past escaped characters.
        for (++at;; at += 2) {
          at = text.find_first_of("\"\\", at);
          if (at == std::string_view::npos) return JsonShape::Fits;
          if (text[at] == '"') break;
        }
        break;
      case '[':
      case '{':
        if (++values > value_limit) return JsonShape::TooManyValues;
        if (++depth > depth_limit) return JsonShape::TooDeep;
        break;
      case ']':
      case '}':
        // A closer with nothing open leaves the depth at 0 instead of wrapping.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return JsonShape::Fits;
}

std::string body_too_large_text(std::string_view command) {
  // Shifting by 20 gives whole MiB: 16 for the 16 << 20 limit.
  return "the body of command `" + std::string(command) + "` is larger than " +
         std::to_string(kMaxIpcBodyBytes >> 20) + " MiB (" + std::to_string(kMaxIpcBodyBytes) +
         " bytes), the most the IPC bridge accepts";
}

std::string body_too_deep_text(std::string_view command) {
  return "the body of command `" + std::string(command) +
         "` nests arrays and objects deeper than " + std::to_string(kMaxIpcBodyDepth) +
         " levels, the most the IPC bridge accepts";
}

std::string body_too_many_values_text(std::string_view command) {
  return "the body of command `" + std::string(command) + "` holds more than " +
         std::to_string(kMaxIpcBodyValues) +
         " JSON values (arrays, objects, member names, strings, numbers and literals), the most "
         "the IPC bridge accepts";
}

std::string body_not_json_text(std::string_view command, std::string_view text) {
  const std::string outer = "the body of command `" + std::string(command) + "` ";
  // UTF-8 is checked first, so the text reports the byte where the first bad sequence starts.
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      return outer + "is not valid UTF-8 (at byte " + std::to_string(at) +
             "), so it is not JSON text";
    }
    at += length;
  }
  ParseFailure failure;
  (void)Json::sax_parse(text, &failure);
  return outer + "is not valid JSON text (at byte " + std::to_string(failure.position) + ": " +
         failure.reason + ")";
}

Result<InvokeBody> decode_wire_body(std::string_view command, WireBody&& body) {
  // The size is checked before take_bytes joins the pieces, so an oversized body is never copied.
  if (body.size() > kMaxIpcBodyBytes) return unexpected(body_too_large_text(command));
  const std::string bytes = body.take_bytes();
  if (body.octet_stream) return InvokeBody(RawBytes(bytes.begin(), bytes.end()));
  if (bytes.empty()) return InvokeBody(Json::object());
  // The pre-scan runs before the parse, so a body that is too deep or holds too many values is
  // refused before the parser builds anything.
  switch (scan_json_shape(bytes, kMaxIpcBodyDepth, kMaxIpcBodyValues)) {
    case JsonShape::TooDeep:
      return unexpected(body_too_deep_text(command));
    case JsonShape::TooManyValues:
      return unexpected(body_too_many_values_text(command));
    case JsonShape::Fits:
      break;
  }
  // With exceptions off, bad text yields a discarded value rather than a throw.
  Json parsed = Json::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) return unexpected(body_not_json_text(command, bytes));
  return InvokeBody(std::move(parsed));
}

bool IpcBodyBudget::try_take(size_t bytes) {
  std::lock_guard lock(mutex_);
  // Comparing against the room left cannot overflow, and used_ never exceeds capacity_.
  if (bytes > capacity_ - used_) return false;
  used_ += bytes;
  most_ = std::max(most_, used_);
  return true;
}

void IpcBodyBudget::give_back(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Giving back more than is in use leaves used_ at 0 rather than wrapping.
    used_ -= std::min(bytes, used_);
  }
  // on_room runs after the lock is released, so it may call try_take again without deadlocking.
  if (on_room) on_room();
}

size_t IpcBodyBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t IpcBodyBudget::most_in_flight() const {
  std::lock_guard lock(mutex_);
  return most_;
}

IpcBodyShare::~IpcBodyShare() { shrink_to(0); }

bool IpcBodyShare::grow_to(size_t bytes) {
  // Only the difference is taken: from 4096 bytes, growing to 16 MiB + 1 takes 16 MiB + 1 − 4096.
  // A request at or below the current size succeeds without taking anything.
  if (bytes <= bytes_) return true;
  if (!budget_->try_take(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void IpcBodyShare::shrink_to(size_t bytes) {
  // A share only shrinks here, and only the freed difference goes back to the budget.
  if (bytes >= bytes_) return;
  const size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->give_back(freed);
}

}  // namespace mirevo_web::window_shell
