#include "window_shell/internal/ipc_line.h"

#include <utility>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/internal/ipc_body_read.h"
#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {

// One call of a page on its way to the handler.
struct IpcLineCall : IpcCall {
  enum class Stage { Unread, Reading, Read, Decoding, Decoded };

  explicit IpcLineCall(IpcCall call) : IpcCall(std::move(call)) {}

  std::shared_ptr<IpcBodyShare> share;
  Stage stage = Stage::Unread;
  WireBody wire;                              // Read
  std::optional<Result<InvokeBody>> decoded;  // written by the decoding, then Decoded
};

namespace {

using Stage = IpcLineCall::Stage;

// A body this small whose call heads its line is decoded where it arrives, on the main thread:
// that takes microseconds, a trip to a lane and back takes longer.
constexpr size_t kDecodeHereBytes = 4 << 10;
// Calls decoded together in one task on a lane, while their bodies are this small together: a
// burst of small calls costs few thread hops.
constexpr size_t kBatchCalls = 64;
constexpr size_t kBatchBytes = 256 << 10;

void decode(IpcLineCall& call) {
  (void)count_operation(testing::Operation::BodyDecode, call.command);
  call.decoded = decode_wire_body(call.command, std::move(call.wire));
}

// Drops a large body, and then its share, in the large lane: freeing a million parsed values
// takes tens of milliseconds.
void drop_in_large_lane(InvokeBody body, std::shared_ptr<IpcBodyShare> share) {
  spawn_bridge_task(BridgeLane::Large,
                    [body = std::move(body), share = std::move(share)]() mutable {
                      body = RawBytes();
                      share.reset();
                    });
}

void dispatch(const std::shared_ptr<AppCore>& core, IpcLineCall& line_call, InvokeBody body,
              std::shared_ptr<IpcLineGate> gate) {
  Invocation call{line_call.command,
                  std::move(body),
                  std::move(line_call.caller.webview_label),
                  std::move(line_call.caller.window_label),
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
  // A command of the main thread has run: its large body goes.
  if (has_large_body(call)) drop_in_large_lane(std::move(call.body), std::move(call.body_share));
}

// A call refused once its body was read: a large body goes in the large lane, as after a run.
void refuse_read_call(IpcLineCall& call, Result<InvokeBody> decoded) {
  call.resolver(unexpected(refusal_text(call.command)));
  if (decoded && call.share->large())
    drop_in_large_lane(std::move(*decoded), std::move(call.share));
}

}  // namespace

bool remote_call_admitted(const AppCore& core, const Caller& caller) {
  return caller.page.local || !core.remote_call_check || core.remote_call_check(caller);
}

IpcLines::IpcLines(std::weak_ptr<AppCore> core)
    : core_(core), reads_(std::make_shared<BodyReads>(std::move(core))) {
  // Give-backs come from any thread; the reads that wait for room retry on the main loop.
  budget_->on_room = [weak = std::weak_ptr<BodyReads>(reads_)] {
    if (auto reads = weak.lock()) reads->room_given_back();
  };
}

IpcLines::~IpcLines() = default;

void IpcLines::add(IpcCall call) {
  auto line_call = std::make_shared<IpcLineCall>(std::move(call));
  line_call->share = std::make_shared<IpcBodyShare>(budget_);
  const std::string label = line_call->caller.webview_label;
  lines_[label].push_back(std::move(line_call));
  advance(label);
}

void IpcLines::advance(const std::string& label) {
  advance_again_.insert(label);
  if (advancing_) return;
  advancing_ = true;
  // Also when a line's advance throws: the lines must not believe they still advance.
  struct Done {
    bool& advancing;
    ~Done() { advancing = false; }
  } done{advancing_};
  while (!advance_again_.empty()) {
    const std::string next = std::move(advance_again_.extract(advance_again_.begin()).value());
    advance_line(next);
  }
}

// Moves the line on: the decoded calls at its head go to the handler, the read ones after them
// start decoding, and the first unread body starts reading, unless the line is held: what the
// line has read goes on, what it has not waits.
void IpcLines::advance_line(const std::string& label) {
  Line* line = dispatch_decoded(label);
  if (line == nullptr) return;
  start_decoding(label, *line);
  if (!line_held(label)) start_reading(label, *line);
}

// The line, or none once it has no calls left (it is forgotten then).
IpcLines::Line* IpcLines::dispatch_decoded(const std::string& label) {
  const auto core = core_.lock();
  for (;;) {
    // A handler may have added to the lines: the line is looked up again after each.
    auto found = lines_.find(label);
    if (found == lines_.end()) return nullptr;
    Line& line = found->second;
    if (line.empty()) {
      lines_.erase(found);
      return nullptr;
    }
    if (line.front()->stage != Stage::Decoded) return &line;
    const std::shared_ptr<IpcLineCall> call = std::move(line.front());
    line.pop_front();
    hand_over(core, label, *call);
  }
}

void IpcLines::hand_over(const std::shared_ptr<AppCore>& core, const std::string& label,
                         IpcLineCall& call) {
  Result<InvokeBody> decoded = std::move(*call.decoded);
  if (!core) return call.resolver(unexpected(std::string("the application has ended")));
  // What made it admissible when it arrived may have gone while its body was read.
  if (!remote_call_admitted(*core, call.caller)) return refuse_read_call(call, std::move(decoded));
  if (!decoded) return call.resolver(unexpected(std::move(decoded).error()));
  dispatch(core, call, std::move(*decoded), gate_for(label));
}

// The read calls at the head of the line are decoded off the main thread, several small ones in
// one task of the small lane, a large one alone in the large lane, and handed back to the main
// loop, which dispatches them in order.
void IpcLines::start_decoding(const std::string& label, Line& line) {
  if (line.front()->stage != Stage::Read) return;
  std::vector<std::shared_ptr<IpcLineCall>> batch;
  size_t bytes = 0;
  for (const auto& call : line) {
    if (call->stage != Stage::Read || batch.size() == kBatchCalls) break;
    const bool large = call->share->large();
    if (!batch.empty() && (large || bytes + call->wire.size() > kBatchBytes)) break;
    bytes += call->wire.size();
    call->stage = Stage::Decoding;
    batch.push_back(call);
    if (large) break;
  }
  const BridgeLane lane = batch.front()->share->large() ? BridgeLane::Large : BridgeLane::Small;
  spawn_bridge_task(lane, [lines = shared_from_this(), label, batch = std::move(batch)]() mutable {
    for (const auto& call : batch) decode(*call);
    auto core = lines->core_.lock();
    if (!core) return;
    (void)post_to_main(
        *core, [lines = std::move(lines), label = std::move(label), batch = std::move(batch)] {
          for (const auto& call : batch) call->stage = Stage::Decoded;
          lines->advance(label);
        });
  });
}

// The first body of the line not read yet starts reading, unless one is being read.
void IpcLines::start_reading(const std::string& label, Line& line) {
  for (const auto& call : line) {
    if (call->stage == Stage::Reading) return;
    if (call->stage != Stage::Unread) continue;
    call->stage = Stage::Reading;
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(call->request.get()));
    call->request.reset();
    reads_->start(std::move(stream), call->share, call->octet_stream, call->command,
                  [weak = weak_from_this(), label, call](std::optional<WireBody> body) {
                    if (auto lines = weak.lock()) lines->body_read(label, call, std::move(body));
                  });
    return;
  }
}

// A small body whose call heads its line is decoded at once: nothing of its page is ahead of
// it. Every other body waits for its turn to be decoded on a lane.
void IpcLines::body_read(const std::string& label, const std::shared_ptr<IpcLineCall>& call,
                         std::optional<WireBody> body) {
  if (!body) {
    call->decoded = unexpected(body_too_large_text(call->command));
    call->stage = Stage::Decoded;
  } else {
    call->wire = std::move(*body);
    call->stage = Stage::Read;
    if (call->wire.size() <= kDecodeHereBytes && heads_line(label, *call)) {
      decode(*call);
      call->stage = Stage::Decoded;
    }
  }
  advance(label);
}

bool IpcLines::heads_line(const std::string& label, const IpcLineCall& call) const {
  auto found = lines_.find(label);
  return found != lines_.end() && !found->second.empty() && found->second.front().get() == &call;
}

// A gate opens from wherever its last hold ends (inside an event flush, say): the line moves on
// in a task of its own.
std::shared_ptr<IpcLineGate> IpcLines::gate_for(const std::string& label) {
  if (auto found = gates_.find(label); found != gates_.end()) {
    if (auto gate = found->second.lock()) return gate;
  }
  std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<IpcLineGate>();
  gate->on_open = [weak = weak_from_this(), label] {
    auto lines = weak.lock();
    auto core = lines ? lines->core_.lock() : nullptr;
    if (!core) return;
    (void)post_to_main(*core, [weak, label] {
      if (auto lines = weak.lock()) lines->advance(label);
    });
  };
  gates_[label] = gate;
  return gate;
}

bool IpcLines::line_held(const std::string& label) const {
  auto found = gates_.find(label);
  if (found == gates_.end()) return false;
  auto gate = found->second.lock();
  return gate && gate->held();
}

}  // namespace mirevo_web::window_shell
