#include "window_shell/internal/ipc_body_read.h"

#include <algorithm>
#include <utility>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

// A body that outgrows its first piece takes all it may grow to (IpcBodyShare::large).
constexpr size_t kLargeShare = kMaxIpcBodyBytes + 1;
// WebKit's own work on the main thread (every page's requests among it) runs at
// G_PRIORITY_HIGH_IDLE. Pieces read at a higher priority would keep it waiting for as long as a
// large body reads; at the same one, each turn of the loop serves both.
constexpr int kPieceReadPriority = G_PRIORITY_HIGH_IDLE;

}  // namespace

// One body on its way from the stream: owned by one holder at a time, the step it is at, the
// waiting reads, or the read of the stream that is pending.
struct BodyReads::Read {
  std::weak_ptr<BodyReads> reads;
  GObjectPtr<GInputStream> stream;
  std::shared_ptr<IpcBodyShare> share;
  std::string command;
  Done done;
  WireBody body;
  std::string piece;
  size_t filled = 0;     // of the piece
  size_t total = 0;      // of the body
  size_t allocated = 0;  // by every piece so far
  size_t next_piece = kFirstPiece;
  bool read_what_was_at_hand = false;

  // Keeps the piece read so far, if any, and starts the next, larger one; never more in all
  // than the share holds.
  void start_piece() {
    if (filled > 0) body.pieces.push_back(std::move(piece));
    const size_t size = std::min(next_piece, share->bytes() - allocated);
    piece.assign(size, '\0');
    allocated += size;
    filled = 0;
    next_piece = std::min(2 * next_piece, kLargestPiece);
  }

  void took(gssize got) {
    filled += static_cast<size_t>(got);
    total += static_cast<size_t>(got);
  }

  // Reads what the stream holds already, up to the first piece, without a main-loop turn. True
  // when that was the whole body (the end of the stream, or an error as for every later read).
  bool read_at_hand() {
    start_piece();
    auto* pollable =
        G_IS_POLLABLE_INPUT_STREAM(stream.get()) ? G_POLLABLE_INPUT_STREAM(stream.get()) : nullptr;
    if (pollable == nullptr || !g_pollable_input_stream_can_poll(pollable)) return false;
    while (filled < piece.size()) {
      GError* raw_error = nullptr;
      const gssize got = g_pollable_input_stream_read_nonblocking(
          pollable, piece.data() + filled, piece.size() - filled, nullptr, &raw_error);
      const GErrorPtr error(raw_error);
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return false;
      if (got <= 0) return true;
      took(got);
    }
    return false;
  }
};

BodyReads::BodyReads(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

BodyReads::~BodyReads() = default;

void BodyReads::start(GObjectPtr<GInputStream> stream, std::shared_ptr<IpcBodyShare> share,
                      bool octet_stream, const std::string& command, Done done) {
  (void)count_operation(testing::Operation::BodyRead, command);
  auto read = std::make_unique<Read>();
  read->reads = weak_from_this();
  read->stream = std::move(stream);
  read->share = std::move(share);
  read->command = command;
  read->done = std::move(done);
  read->body.octet_stream = octet_stream;
  if (!read->stream) return finish(std::move(read), true);
  go_on(std::move(read));
}

// From where the read stopped: what is at hand, then the next piece, each step once its bytes
// are taken.
void BodyReads::go_on(std::unique_ptr<Read> read) {
  if (!read->read_what_was_at_hand) {
    read = take_or_wait(std::move(read), kFirstPiece);
    if (!read) return;
    read->read_what_was_at_hand = true;
    if (read->read_at_hand()) return finish(std::move(read), true);
  }
  if (read->filled == read->piece.size() && !read->share->large()) {
    read = take_or_wait(std::move(read), kLargeShare);
    if (!read) return;
  }
  read_next_piece(std::move(read));
}

// Gives the read back once its share holds `bytes`; else it waits for room (none comes back).
// Counted as waiting before it tries, so a give-back between the try and the wait still brings
// a retry. A read whose bridge has gone is dropped.
std::unique_ptr<BodyReads::Read> BodyReads::take_or_wait(std::unique_ptr<Read> read, size_t bytes) {
  auto reads = read->reads.lock();
  if (!reads) return nullptr;
  ++reads->waiting_count_;
  if (read->share->grow_to(bytes)) {
    --reads->waiting_count_;
    return read;
  }
  (void)count_operation(testing::Operation::BodyWait, read->command);
  reads->waiting_.push_back(std::move(read));
  return nullptr;
}

void BodyReads::read_next_piece(std::unique_ptr<Read> read) {
  if (read->filled == read->piece.size()) read->start_piece();
  Read& pending = *read;
  // The pending read holds it until on_piece_read takes it back.
  g_input_stream_read_async(pending.stream.get(), pending.piece.data() + pending.filled,
                            pending.piece.size() - pending.filled, kPieceReadPriority, nullptr,
                            &BodyReads::on_piece_read, read.release());
}

void BodyReads::on_piece_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Read> read(static_cast<Read*>(data));
  run_guarded("reading a command's body threw", [&] {
    const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (got <= 0) return finish(std::move(read), true);
    read->took(got);
    if (read->total > kMaxIpcBodyBytes) return finish(std::move(read), false);
    go_on(std::move(read));
  });
}

void BodyReads::finish(std::unique_ptr<Read> read, bool within_limit) {
  std::optional<WireBody> body;
  if (within_limit) {
    read->piece.resize(read->filled);
    if (read->filled > 0) read->body.pieces.push_back(std::move(read->piece));
    // A small body holds what it is; a large one keeps its share until its call ends, for
    // what its parse builds.
    if (!read->share->large()) read->share->shrink_to(read->total);
    body = std::move(read->body);
  } else {
    read->share->shrink_to(0);
  }
  Done done = std::move(read->done);
  read.reset();
  done(std::move(body));
}

void BodyReads::room_given_back() {
  if (waiting_count_ == 0 || retry_posted_.exchange(true)) return;
  auto core = core_.lock();
  if (!core || !post_to_main(*core, [weak = weak_from_this()] {
        if (auto reads = weak.lock()) reads->retry_waiting();
      })) {
    retry_posted_ = false;
  }
}

void BodyReads::retry_waiting() {
  retry_posted_ = false;
  std::deque<std::unique_ptr<Read>> retrying = std::exchange(waiting_, {});
  for (auto& read : retrying) {
    --waiting_count_;
    go_on(std::move(read));
  }
}

}  // namespace mirevo_web::window_shell
