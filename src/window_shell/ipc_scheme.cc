// The command bridge: pages POST to ipc://localhost/<command>. The caller is named by the
// request's own webview and by the Origin header WebKit sets for the calling document, so a
// frame never borrows the grants of the page that embeds it. A call from a page that is not
// embedded also needs the program's own word (the builder's remote-call check), when it arrives
// and again when it is handed to its handler.
//
// The calls of one webview form a line, in the order WebKit hands them over: their bodies are
// read one after another, decoded one after another on the bridge's own threads, and the calls
// reach the handler in that order, so a page's calls keep their order however large their bodies.
// The main thread only reads pieces and dispatches decoded values; lines of other pages go on
// while one page's large body is read or decoded. A line whose emissions wait for a page that
// has too much outstanding reads no further body until they have gone (IpcLineGate).
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "base/guarded.h"
#include "base/json.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/names.h"
#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {
namespace {

struct PendingCall {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string allow_origin;
  std::weak_ptr<AppCore> core;
  std::atomic<bool> answered{false};
};

void finish(PendingCall& call, int status, const std::string& body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", call.allow_origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(call.request.get(), response.get());
}

Resolver make_resolver(std::shared_ptr<PendingCall> call) {
  return [call](Result<std::string> answer) {
    if (call->answered.exchange(true)) return;
    int status = answer ? 200 : 400;
    std::string body = answer ? *answer : json_write(Json(answer.error()));
    if (on_main_thread()) {
      finish(*call, status, body);
      return;
    }
    if (auto core = call->core.lock()) {
      post_to_main(*core, [call, status, body] { finish(*call, status, body); });
    }
  };
}

// Pieces from 16 KiB, doubling up to 1 MiB: small bodies cost one small buffer.
constexpr size_t kFirstPiece = 16 << 10;
constexpr size_t kLargestPiece = 1 << 20;
// What a body that outgrows its first piece takes of the bytes in flight: all it may grow to
// (one byte past the limit tells it is too large), so every body that starts reading on can
// finish without waiting again.
constexpr size_t kLargeShare = kMaxIpcBodyBytes + 1;
// Calls decoded together in one decoding task, while their bodies are this small together: a
// burst of small calls costs few thread hops.
constexpr size_t kBatchCalls = 64;
constexpr size_t kBatchBytes = 256 << 10;

struct Bridge;

// One call of a page on its way to the handler.
struct LineCall {
  enum class Stage { Unread, Reading, Read, Decoding, Decoded };

  std::string command;
  Caller caller;
  std::vector<CommandGrant> grants;
  Resolver resolver;
  GObjectPtr<WebKitURISchemeRequest> request;  // until its body is read
  bool octet_stream = false;
  std::shared_ptr<IpcBodyShare> share;
  Stage stage = Stage::Unread;
  WireBody wire;                              // Read
  std::optional<Result<InvokeBody>> decoded;  // written by the decoding task, then Decoded
};

class BodyRead;

struct Bridge : std::enable_shared_from_this<Bridge> {
  std::weak_ptr<AppCore> core;
  std::shared_ptr<IpcBodyBudget> budget = std::make_shared<IpcBodyBudget>();
  // Main thread only: the lines by webview label, and the reads waiting for room, in order.
  std::map<std::string, std::deque<std::shared_ptr<LineCall>>> lines;
  std::deque<std::unique_ptr<BodyRead>> waiting;
  // Any thread: how many reads wait (counted before they try, so no give-back is missed), and
  // whether a retry is already on its way to the main loop.
  std::atomic<size_t> waiting_count{0};
  std::atomic<bool> retry_posted{false};
  // Main thread only: a line moved on from within advance (a body read at once) is taken up by
  // the advance already running, so a long line never nests calls.
  bool advancing = false;
  std::set<std::string> advance_again;
  // Main thread only: the gate of each page's line while a call or an emission refers to it.
  std::map<std::string, std::weak_ptr<IpcLineGate>> gates;

  void advance(const std::string& label);
  void advance_line(const std::string& label);
  void retry_waiting();
  std::shared_ptr<IpcLineGate> gate_for(const std::string& label);
  bool line_held(const std::string& label) const;
};

// The body WebKit hands over: what the stream holds at once is read at once, up to the first
// piece, so a small body costs no main-loop turn; the rest piece by piece with the main loop
// turning in between, so a 16 MiB body never holds the main thread for long. Each step first
// takes its bytes from the budget, or waits for room with no read pending. The pieces are
// never copied again here; the parse happens on the bridge's own threads. Done gets no body when it
// is larger than the limit.
class BodyRead {
 public:
  using Done = std::function<void(std::optional<WireBody>)>;

  static void start(Bridge& bridge, LineCall& call, Done done) {
    (void)count_operation(testing::Operation::BodyRead, call.command);
    auto read = std::unique_ptr<BodyRead>(new BodyRead(bridge, call, std::move(done)));
    read->stream_.reset(webkit_uri_scheme_request_get_http_body(call.request.get()));
    call.request.reset();
    if (!read->stream_) return read.release()->finish(true);
    proceed(std::move(read));
  }

  // Goes on from where the read stopped: its next step, or a wait for room.
  static void proceed(std::unique_ptr<BodyRead> read) {
    BodyRead& self = *read;
    if (!self.first_read_) {
      if (!take_or_wait(read, kFirstPiece)) return;
      self.first_read_ = true;
      if (self.read_at_hand()) return read.release()->finish(true);
    }
    if (self.filled_ == self.piece_.size() && !self.large_) {
      if (!take_or_wait(read, kLargeShare)) return;
      self.large_ = true;
    }
    read.release()->next();
  }

 private:
  BodyRead(Bridge& bridge, LineCall& call, Done done)
      : bridge_(bridge.weak_from_this()), share_(call.share), done_(std::move(done)) {
    body_.octet_stream = call.octet_stream;
    command_ = call.command;
  }

  // Counted as waiting before it tries, so a give-back between the try and the wait still
  // brings a retry. A read whose bridge has gone is dropped.
  static bool take_or_wait(std::unique_ptr<BodyRead>& read, size_t bytes) {
    auto bridge = read->bridge_.lock();
    if (!bridge) {
      read.reset();
      return false;
    }
    ++bridge->waiting_count;
    if (read->share_->grow_to(bytes)) {
      --bridge->waiting_count;
      return true;
    }
    (void)count_operation(testing::Operation::BodyWait, read->command_);
    bridge->waiting.push_back(std::move(read));
    return false;
  }

  // Reads what the stream holds already, up to the first piece, without a main-loop turn. True
  // when that was the whole body (the end of the stream, or an error as for every later read).
  bool read_at_hand() {
    start_piece();
    auto* pollable = G_IS_POLLABLE_INPUT_STREAM(stream_.get())
                         ? G_POLLABLE_INPUT_STREAM(stream_.get())
                         : nullptr;
    if (pollable == nullptr || !g_pollable_input_stream_can_poll(pollable)) return false;
    while (filled_ < piece_.size()) {
      GError* error = nullptr;
      gssize got = g_pollable_input_stream_read_nonblocking(
          pollable, piece_.data() + filled_, piece_.size() - filled_, nullptr, &error);
      const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (error != nullptr) g_error_free(error);
      if (would_block) return false;
      if (got <= 0) return true;
      took(got);
    }
    return false;
  }

  // Keeps the piece read so far, if any, and starts the next, larger one; never more in all
  // than the share holds.
  void start_piece() {
    if (filled_ > 0) body_.pieces.push_back(std::move(piece_));
    const size_t size = std::min(next_piece_, share_->bytes() - allocated_);
    piece_.assign(size, '\0');
    allocated_ += size;
    filled_ = 0;
    next_piece_ = std::min(2 * next_piece_, kLargestPiece);
  }

  void took(gssize got) {
    filled_ += static_cast<size_t>(got);
    total_ += static_cast<size_t>(got);
  }

  void next() {
    if (filled_ == piece_.size()) start_piece();
    g_input_stream_read_async(stream_.get(), piece_.data() + filled_, piece_.size() - filled_,
                              G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    run_guarded("reading a command's body threw", [&] {
      std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
      gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
      if (got <= 0) return read.release()->finish(true);
      read->took(got);
      if (read->total_ > kMaxIpcBodyBytes) return read.release()->finish(false);
      proceed(std::move(read));
    });
  }

  void finish(bool within_limit) {
    std::optional<WireBody> body;
    if (within_limit) {
      piece_.resize(filled_);
      if (filled_ > 0) body_.pieces.push_back(std::move(piece_));
      // A small body holds what it is; a large one keeps its share until its call ends, for
      // what its parse builds.
      if (!large_) share_->shrink_to(total_);
      body = std::move(body_);
    } else {
      share_->shrink_to(0);
    }
    Done done = std::move(done_);
    delete this;
    done(std::move(body));
  }

  std::weak_ptr<Bridge> bridge_;
  std::shared_ptr<IpcBodyShare> share_;
  std::string command_;
  GObjectPtr<GInputStream> stream_;
  WireBody body_;
  std::string piece_;
  size_t filled_ = 0;
  size_t total_ = 0;
  size_t allocated_ = 0;
  size_t next_piece_ = kFirstPiece;
  bool first_read_ = false;
  bool large_ = false;
  Done done_;
};

void Bridge::retry_waiting() {
  retry_posted = false;
  std::deque<std::unique_ptr<BodyRead>> retrying = std::move(waiting);
  waiting.clear();
  for (auto& read : retrying) {
    --waiting_count;
    BodyRead::proceed(std::move(read));
  }
}

// Drops a large body, and then its share, in the large lane: freeing a million parsed values
// takes tens of milliseconds.
void free_off_main(Invocation& call) {
  if (!has_large_body(call)) return;
  spawn_bridge_task(BridgeLane::Large,
                    [body = std::move(call.body), share = std::move(call.body_share)]() mutable {
                      body = RawBytes();
                      share.reset();
                    });
}

void dispatch(std::shared_ptr<AppCore> core, LineCall& line_call, InvokeBody body,
              std::shared_ptr<IpcLineGate> gate) {
  Invocation call{line_call.command,
                  std::move(body),
                  line_call.caller.webview_label,
                  line_call.caller.window_label,
                  AppHandle(core),
                  line_call.resolver,
                  std::move(line_call.grants),
                  std::move(line_call.share),
                  std::move(gate)};
  const std::string& command = call.command;
  // A handler that throws answers its call with an error (the line's call still holds the
  // resolver), and the line goes on.
  bool ran = run_guarded("a command's handler threw", [&] {
    if (command.starts_with("plugin:")) {
      if (!handle_shell_command(*core, call)) {
        call.resolver(unexpected("Command " + command + " not found"));
      }
    } else if (!core->command_handler || !core->command_handler(std::move(call))) {
      call.resolver(unexpected("Command " + call.command + " not found"));
    }
  });
  if (!ran) line_call.resolver(unexpected("Command " + line_call.command + " failed to complete"));
  free_off_main(call);
}

bool large_share(const LineCall& call) { return call.share->bytes() > kMaxIpcBodyBytes; }

// The program's word on a caller that is not an embedded page, beyond the access policy.
bool remote_call_admitted(const AppCore& core, const Caller& caller) {
  return caller.page.local || !core.remote_call_check || core.remote_call_check(caller);
}

// A call refused once its body was read: a large body goes in the large lane, as after a run.
void refuse_read_call(LineCall& call, Result<InvokeBody> decoded) {
  call.resolver(unexpected(refusal_text(call.command)));
  if (!decoded || !large_share(call)) return;
  spawn_bridge_task(BridgeLane::Large,
                    [body = std::move(*decoded), share = std::move(call.share)]() mutable {
                      body = RawBytes();
                      share.reset();
                    });
}

// Decodes a batch of calls of one line off the main thread and hands them back to the main
// loop, which dispatches them in order. A large body is a batch of its own, in the large lane.
void decode_batch(std::shared_ptr<Bridge> bridge, std::string label,
                  std::vector<std::shared_ptr<LineCall>> batch) {
  const BridgeLane lane = large_share(*batch.front()) ? BridgeLane::Large : BridgeLane::Small;
  spawn_bridge_task(lane, [bridge = std::move(bridge), label = std::move(label),
                           batch = std::move(batch)]() mutable {
    for (const auto& call : batch) {
      (void)count_operation(testing::Operation::BodyDecode, call->command);
      call->decoded = decode_wire_body(call->command, std::move(call->wire));
    }
    auto core = bridge->core.lock();
    if (!core) return;
    post_to_main(*core, [bridge, label, batch] {
      for (const auto& call : batch) call->stage = LineCall::Stage::Decoded;
      bridge->advance(label);
    });
  });
}

// A gate opens from wherever its last hold ends (inside an event flush, say): the line moves on
// in a task of its own.
std::shared_ptr<IpcLineGate> Bridge::gate_for(const std::string& label) {
  if (auto found = gates.find(label); found != gates.end()) {
    if (auto gate = found->second.lock()) return gate;
  }
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<IpcLineGate>();
  gate->on_open = [weak = weak_from_this(), label] {
    auto bridge = weak.lock();
    auto core = bridge ? bridge->core.lock() : nullptr;
    if (!core) return;
    (void)post_to_main(*core, [weak, label] {
      if (auto bridge = weak.lock()) bridge->advance(label);
    });
  };
  gates[label] = gate;
  return gate;
}

bool Bridge::line_held(const std::string& label) const {
  auto found = gates.find(label);
  if (found == gates.end()) return false;
  auto gate = found->second.lock();
  return gate && gate->held();
}

void Bridge::advance(const std::string& label) {
  advance_again.insert(label);
  if (advancing) return;
  advancing = true;
  // Also when a line's advance throws: the bridge must not believe it still advances.
  struct Done {
    bool& advancing;
    ~Done() { advancing = false; }
  } done{advancing};
  while (!advance_again.empty()) {
    const std::string next = std::move(advance_again.extract(advance_again.begin()).value());
    advance_line(next);
  }
}

// Moves the line on: dispatches the decoded calls at its head, starts decoding what follows
// them once read, and starts reading the first unread body when none is being read and the line
// is not held.
void Bridge::advance_line(const std::string& label) {
  auto core_now = core.lock();
  auto found = lines.find(label);
  if (found == lines.end()) return;
  while (!found->second.empty() && found->second.front()->stage == LineCall::Stage::Decoded) {
    std::shared_ptr<LineCall> call = std::move(found->second.front());
    found->second.pop_front();
    Result<InvokeBody> decoded = std::move(*call->decoded);
    if (!core_now) {
      call->resolver(unexpected(std::string("the application has ended")));
    } else if (!remote_call_admitted(*core_now, call->caller)) {
      // What made it admissible when it arrived may have gone while its body was read.
      refuse_read_call(*call, std::move(decoded));
    } else if (!decoded) {
      call->resolver(unexpected(std::move(decoded).error()));
    } else {
      dispatch(core_now, *call, std::move(*decoded), gate_for(label));
    }
    // A handler may have added to the lines; look the line up again.
    found = lines.find(label);
    if (found == lines.end()) return;
  }
  auto& line = found->second;
  if (line.empty()) {
    lines.erase(found);
    return;
  }
  if (line.front()->stage == LineCall::Stage::Read) {
    std::vector<std::shared_ptr<LineCall>> batch;
    size_t bytes = 0;
    for (const auto& call : line) {
      if (call->stage != LineCall::Stage::Read || batch.size() == kBatchCalls) break;
      if (!batch.empty() && (large_share(*call) || bytes + call->wire.size() > kBatchBytes)) {
        break;
      }
      bytes += call->wire.size();
      call->stage = LineCall::Stage::Decoding;
      batch.push_back(call);
      if (large_share(*call)) break;
    }
    decode_batch(shared_from_this(), label, std::move(batch));
  }
  // What the line has read goes on; what it has not waits while the line is held.
  if (line_held(label)) return;
  for (const auto& call : line) {
    if (call->stage == LineCall::Stage::Reading) break;
    if (call->stage != LineCall::Stage::Unread) continue;
    call->stage = LineCall::Stage::Reading;
    BodyRead::start(*this, *call,
                    [weak = weak_from_this(), call, label](std::optional<WireBody> body) {
                      auto bridge = weak.lock();
                      if (!bridge) return;
                      if (body) {
                        call->wire = std::move(*body);
                        call->stage = LineCall::Stage::Read;
                      } else {
                        call->decoded = unexpected(body_too_large_text(call->command));
                        call->stage = LineCall::Stage::Decoded;
                      }
                      bridge->advance(label);
                    });
    break;
  }
}

WebviewEntry* webview_of(AppCore& core, WebKitWebView* view) {
  for (auto& [label, entry] : core.webviews) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

void take_ipc_request(WebKitURISchemeRequest* request, gpointer data,
                      std::shared_ptr<PendingCall>& pending) {
  auto bridge = *static_cast<std::shared_ptr<Bridge>*>(data);
  auto core = bridge->core.lock();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";

  pending = std::make_shared<PendingCall>();
  pending->request = retain(request);
  pending->allow_origin = origin.empty() ? "*" : origin;
  pending->core = core;
  Resolver resolver = make_resolver(pending);

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    pending->answered = true;
    finish(*pending, 204, "");
    return;
  }
  if (!core) return resolver(unexpected(std::string("the application has ended")));

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  GCharPtr unescaped(g_uri_unescape_string(path.c_str(), nullptr));
  std::string command = unescaped ? unescaped.get() : path;

  WebviewEntry* webview = webview_of(*core, webkit_uri_scheme_request_get_web_view(request));
  if (webview == nullptr) return resolver(unexpected(std::string("unknown calling webview")));

  Caller caller;
  caller.webview_label = webview->label;
  caller.window_label = webview->window_label;
  caller.page.local = origin == kAppOrigin;
  caller.page.origin = caller.page.local ? "" : origin;
  auto grants = admit_call(core->context.access_policy, command, caller);
  if (!grants) return resolver(unexpected(grants.error()));
  if (!remote_call_admitted(*core, caller)) return resolver(unexpected(refusal_text(command)));

  const char* content_type =
      headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  auto call = std::make_shared<LineCall>();
  call->octet_stream = content_type != nullptr &&
                       std::string_view(content_type).starts_with("application/octet-stream");
  call->command = std::move(command);
  call->caller = std::move(caller);
  call->grants = std::move(*grants);
  call->resolver = std::move(resolver);
  call->request = retain(request);
  call->share = std::make_shared<IpcBodyShare>(bridge->budget);
  const std::string label = webview->label;
  bridge->lines[label].push_back(std::move(call));
  bridge->advance(label);
}

// A call whose taking threw is answered at once, unless it has been answered already.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  std::shared_ptr<PendingCall> pending;
  if (run_guarded("taking a command call threw",
                  [&] { take_ipc_request(request, data, pending); })) {
    return;
  }
  if (pending && pending->answered.exchange(true)) return;
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the call failed"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

void register_ipc_scheme(AppCore& core, WebKitWebContext* context) {
  auto bridge = std::make_shared<Bridge>();
  bridge->core = core.weak_from_this();
  // Give-backs come from any thread; a retry of the waiting reads goes to the main loop.
  bridge->budget->on_room = [weak = std::weak_ptr<Bridge>(bridge)] {
    auto bridge = weak.lock();
    if (!bridge || bridge->waiting_count == 0 || bridge->retry_posted.exchange(true)) return;
    auto core = bridge->core.lock();
    if (!core || !post_to_main(*core, [weak] {
          if (auto bridge = weak.lock()) bridge->retry_waiting();
        })) {
      bridge->retry_posted = false;
    }
  };
  webkit_web_context_register_uri_scheme(
      context, "ipc", on_ipc_request, new std::shared_ptr<Bridge>(std::move(bridge)),
      [](gpointer p) { delete static_cast<std::shared_ptr<Bridge>*>(p); });
}

}  // namespace mirevo_web::window_shell
