// The body of a command call: as the bridge read it, and decoded into the call's arguments.
// The bridge decodes every body on a pool thread of its own, never on the main thread, and only
// the decoded value reaches the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// The most values one body may hold. Bytes alone do not bound what a parse builds: 16 MiB of
// "[]," is five million arrays, half a gigabyte once parsed. A million values is far above any
// real argument and keeps a parsed body within tens of megabytes.
inline constexpr size_t kMaxIpcBodyValues = 1'000'000;
// The bytes of all bodies being read or decoded, or held by a call not yet ended (or by what it
// emitted, until the pages have been handed it), across every page at once. A body that outgrows
// its first piece takes a share of the size limit, so three bodies at the limit fit beside the
// small calls of every page; a fourth waits for room.
inline constexpr size_t kMaxIpcBytesInFlight = size_t{64} << 20;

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

// What the pre-scan of a body met first.
enum class JsonShape { Fits, TooDeep, TooManyValues };

// One pass over `text`, no recursion and no allocation: the nesting of arrays and objects and
// the number of values (every array, object, string, number and literal, object member names
// too: each costs a parsed value of its own) outside strings, stopping at the first limit
// passed. Text that is not JSON is counted the same way, which bounds how far a parser gets
// before it fails.
JsonShape scan_json_shape(std::string_view text, size_t depth_limit, size_t value_limit);

std::string body_too_large_text(std::string_view command);
std::string body_too_deep_text(std::string_view command);
std::string body_too_many_values_text(std::string_view command);
// A body that is not octet-stream must be JSON text: what is wrong with one that is not.
std::string body_not_json_text(std::string_view command, std::string_view text);

// Decodes a body read for `command`: octet-stream bodies stay bytes, an empty body is an empty
// object, any other body must be JSON text. Bodies over a limit, and text that is not JSON, are
// refused with the texts above.
Result<InvokeBody> decode_wire_body(std::string_view command, WireBody&& body);

// The bridge's count of bytes in flight. Any thread takes and gives back; `on_room` (set once,
// before use) runs after every give-back, outside the lock, so that waiting readers retry.
class IpcBodyBudget {
 public:
  explicit IpcBodyBudget(size_t capacity = kMaxIpcBytesInFlight) : capacity_(capacity) {}
  IpcBodyBudget(const IpcBodyBudget&) = delete;
  IpcBodyBudget& operator=(const IpcBodyBudget&) = delete;

  bool try_take(size_t bytes);
  void give_back(size_t bytes);
  size_t in_flight() const;
  // The most that was ever in flight at once.
  size_t most_in_flight() const;
  std::function<void()> on_room;

 private:
  mutable std::mutex mutex_;
  const size_t capacity_;
  size_t used_ = 0;
  size_t most_ = 0;
};

// One body's share of the budget, given back when the share ends.
class IpcBodyShare {
 public:
  explicit IpcBodyShare(std::shared_ptr<IpcBodyBudget> budget) : budget_(std::move(budget)) {}
  IpcBodyShare(const IpcBodyShare&) = delete;
  IpcBodyShare& operator=(const IpcBodyShare&) = delete;
  ~IpcBodyShare();

  // Grows the share to `bytes` if the budget has room; true when it now holds that much.
  bool grow_to(size_t bytes);
  // Gives back all beyond `bytes`.
  void shrink_to(size_t bytes);
  size_t bytes() const { return bytes_; }
  // A large body's share: one that outgrew the bridge's first piece holds all it may grow to,
  // one byte past the size limit (which tells a body that is too large).
  bool large() const { return bytes_ > kMaxIpcBodyBytes; }

 private:
  std::shared_ptr<IpcBodyBudget> budget_;
  size_t bytes_ = 0;
};

// One page's line of calls as what its calls emit sees it: held while such an emission waits for
// a page to take what it was handed before, and no further body of the line is read meanwhile,
// so a page that floods one that takes nothing ends up waiting. Main thread only; `on_open`
// (set once, before use) runs when the last hold ends.
class IpcLineGate {
 public:
  IpcLineGate() = default;
  IpcLineGate(const IpcLineGate&) = delete;
  IpcLineGate& operator=(const IpcLineGate&) = delete;

  void hold() { ++holds_; }
  void release() {
    if (holds_ > 0 && --holds_ == 0 && on_open) on_open();
  }
  bool held() const { return holds_ > 0; }
  std::function<void()> on_open;

 private:
  size_t holds_ = 0;
};

}  // namespace mirevo_web::window_shell
