// One command call from a page, its argument decoding and its one answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/access_policy.h"
#include "window_shell/app.h"
#include "window_shell/ipc_body.h"

namespace mirevo_web::window_shell {

// Delivers the one answer of a call: JSON text on success, the error text on failure. Safe to
// call from any thread; only the first call counts.
using Resolver = std::function<void(Result<std::string>)>;

struct Invocation {
  std::string command;
  InvokeBody body;  // as the bridge read it until decode_invoke_body
  std::string webview_label;
  std::string window_label;
  AppHandle app;
  Resolver resolver;
  std::vector<CommandGrant> grants;
  // The body's share of the bridge's bytes in flight, given back when the call ends (or once
  // what the call emitted has been handed to the pages: emit_hold).
  std::shared_ptr<IpcBodyShare> body_share;
  // The calling page's line of calls, which an emission of this call holds back while it waits
  // for a page to take what it was handed before.
  std::shared_ptr<IpcLineGate> line_gate;
};

// Whether the call's body outgrew the bridge's first piece: work on it that grows with its size
// (writing it out again, freeing it) belongs off the main thread. The bridge frees such a body
// on its pool once a command of the main thread has run.
bool has_large_body(const Invocation& call);

// Answers the page: a JSON value, or the error text as a JSON string.
void resolve_invoke(Invocation& call, Result<Json> answer);
// The same with a value already written as JSON text (records in declared member order).
void resolve_invoke_text(Invocation& call, Result<std::string> json_text);

// Decodes the call's body in place. The bridge hands calls over decoded (it decodes on its own
// pool); this is for calls built undecoded. A refused body (over a limit, not JSON text) is
// answered here with the refusal, and the answer is false: the command must not run. A body
// decoded before (or built decoded) passes.
[[nodiscard]] bool decode_invoke_body(Invocation& call);

// Runs the call here (commands of the main thread): `body` runs and resolves.
void answer_sync(Invocation& call, const std::function<void(Invocation&)>& body);
// Moves the whole call to a worker; `body` runs and resolves there.
void answer_async(Invocation&& call, std::function<void(Invocation&)> body);

// Argument decoding by camelCase key, with the texts pages receive:
//   "invalid args `{key}` for command `{command}`: {detail}".
// Only after decode_invoke_body: reading a body that was never decoded is a fault of the
// handler and ends the process.
Result<std::string> arg_string(const Invocation& call, const char* key);
Result<uint64_t> arg_u64(const Invocation& call, const char* key);
Result<double> arg_f64(const Invocation& call, const char* key);
Result<bool> arg_bool(const Invocation& call, const char* key);
Result<std::optional<std::string>> arg_optional_string(const Invocation& call, const char* key);
Result<std::optional<uint64_t>> arg_optional_u64(const Invocation& call, const char* key);
Result<std::optional<double>> arg_optional_f64(const Invocation& call, const char* key);
// The member itself, moved out of the body (it reads as null afterwards), for the records the
// command reads on; never copied, however large or deep.
Result<Json> arg_take(Invocation& call, const char* key);
std::string invalid_args_text(const Invocation& call, const char* key, const std::string& detail);

// A managed state argument: "state not managed for field `{name}` on command `{command}`...".
template <typename T>
Result<std::shared_ptr<T>> arg_state(const Invocation& call, const char* name) {
  auto value = call.app.try_state<T>();
  if (!value) {
    return unexpected("state not managed for field `" + std::string(name) + "` on command `" +
                      call.command + "`. You must call `.manage()` before using this command");
  }
  return value;
}

}  // namespace mirevo_web::window_shell

// In a function that answers a Result, as every command does: decodes one argument into `target`,
// a new name (`auto label`) or a member of the arguments being filled (`args.label`). The first
// failure is the answer, and nothing after it runs.
#define DECODE_OR_ANSWER(target, expression) \
  DECODE_OR_ANSWER_THROUGH(target, expression, MIREVO_DECODED_NAME(__LINE__))
#define DECODE_OR_ANSWER_THROUGH(target, expression, decoded)                \
  auto decoded = (expression);                                               \
  if (!decoded) return ::mirevo_web::unexpected(std::move(decoded).error()); \
  target = std::move(decoded).value()
#define MIREVO_DECODED_NAME(line) MIREVO_DECODED_NAME_AT(line)
#define MIREVO_DECODED_NAME_AT(line) decoded_on_line_##line
