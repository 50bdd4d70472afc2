// Reading the bodies of command calls from the streams WebKit hands over, within the bridge's
// bytes in flight. Main thread only, but for the room given back, which comes from any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/glib_ptr.h"
#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {

struct AppCore;

// Pieces from 16 KiB, doubling up to 1 MiB: small bodies cost one small buffer.
inline constexpr size_t kFirstPiece = 16 << 10;
inline constexpr size_t kLargestPiece = 1 << 20;

// What the stream holds at once is read at once, up to the first piece, so a small body costs no
// main-loop turn; the rest piece by piece with the main loop turning in between, so a 16 MiB
// body never holds the main thread for long. Each step first takes its bytes from the body's
// share of the budget, or waits for room with no read pending; a body that outgrows its first
// piece takes all it may grow to (IpcBodyShare::large), so every body that reads on can finish
// without waiting again. The pieces are never copied again here.
class BodyReads : public std::enable_shared_from_this<BodyReads> {
 public:
  // The body read, or none when it is larger than the limit.
  using Done = std::function<void(std::optional<WireBody>)>;

  explicit BodyReads(std::weak_ptr<AppCore> core);
  BodyReads(const BodyReads&) = delete;
  BodyReads& operator=(const BodyReads&) = delete;
  ~BodyReads();

  // Reads `stream` (none: an empty body) for a call of `command`; `done` runs once, on the main
  // thread, before start returns when the whole body was at hand.
  void start(GObjectPtr<GInputStream> stream, std::shared_ptr<IpcBodyShare> share,
             bool octet_stream, const std::string& command, Done done);
  // Any thread: the budget has room again; the reads that wait for it retry on the main loop.
  void room_given_back();

 private:
  struct Read;

  // Each takes the read over and hands it on: to the next step, to the waiting reads, to the
  // pending read of the stream, or to its end.
  static void go_on(std::unique_ptr<Read> read);
  static std::unique_ptr<Read> take_or_wait(std::unique_ptr<Read> read, size_t bytes);
  static void read_next_piece(std::unique_ptr<Read> read);
  static void on_piece_read(GObject* source, GAsyncResult* result, gpointer data) noexcept;
  static void finish(std::unique_ptr<Read> read, bool within_limit);
  void retry_waiting();

  std::weak_ptr<AppCore> core_;
  // Main thread only: the reads waiting for room, in order.
  std::deque<std::unique_ptr<Read>> waiting_;
  // Any thread: how many reads wait (counted before they try, so no give-back is missed), and
  // whether a retry is already on its way to the main loop.
  std::atomic<size_t> waiting_count_{0};
  std::atomic<bool> retry_posted_{false};
};

}  // namespace mirevo_web::window_shell
