/*
 * Turns a command call's body into typed arguments and carries its single answer back to the page.
 * Every argument reader goes through member, which checks that the body was decoded and is not raw
 * bytes; required and optional then apply a Json reader and wrap its failure in invalid_args_text.
 * decode_invoke_body replaces a WireBody with its decoded value, or answers the refusal itself.
 * answer_sync and answer_async run the command body only after that decode succeeds; answer_async
 * does so on a worker, holding the call in shared ownership.
 */
#include "window_shell/invoke.h"

#include <cstdlib>

#include "base/eprint.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {
namespace {

// The argument object's members can be read: an error text when the body is raw bytes.
Status readable(const Invocation& call, const char* key) {
  // A WireBody still here means the handler read arguments without decoding first; the process
  // ends instead of answering.
  if (std::holds_alternative<WireBody>(call.body)) {
    eprint_line("arguments of command " + call.command + " read before its body was decoded");
    std::abort();
  }
  if (std::holds_alternative<RawBytes>(call.body)) {
    return unexpected(invalid_args_text(call, key,
                                        "command " + call.command + " expected a value for key " +
                                            key + " but the IPC call used a bytes payload"));
  }
  return {};
}

// The member, none when absent or when the body is not an object.
template <typename Body>  // Json or const Json
Body* find_member(Body& body, const char* key) {
  // A body that is an array or a number reads as if the key were absent, so required reports a
  // missing key.
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

Result<const Json*> member(const Invocation& call, const char* key) {
  if (Status checked = readable(call, key); !checked) return unexpected(checked.error());
  return find_member(std::get<Json>(call.body), key);
}

template <typename T>
Result<T> required(const Invocation& call, const char* key, Result<T> (*read)(const Json&)) {
  auto value = member(call, key);
  if (!value) return unexpected(value.error());
  // An absent member is an error here, while optional treats absence like JSON null.
  if (*value == nullptr) {
    return unexpected(
        invalid_args_text(call, key, "command " + call.command + " missing required key " + key));
  }
  auto typed = read(**value);
  if (!typed) return unexpected(invalid_args_text(call, key, typed.error()));
  return std::move(*typed);
}

template <typename T>
Result<std::optional<T>> optional(const Invocation& call, const char* key,
                                  Result<T> (*read)(const Json&)) {
  auto value = member(call, key);
  if (!value) return unexpected(value.error());
  // For key "x", both {"x": null} and {} yield an empty optional rather than an error.
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto typed = read(**value);
  if (!typed) return unexpected(invalid_args_text(call, key, typed.error()));
  return std::optional<T>(std::move(*typed));
}

}  // namespace

std::string invalid_args_text(const Invocation& call, const char* key, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + detail;
}

Result<std::string> arg_string(const Invocation& call, const char* key) {
  return required<std::string>(call, key, json_as_string);
}
Result<uint64_t> arg_u64(const Invocation& call, const char* key) {
  return required<uint64_t>(call, key, json_as_u64);
}
Result<double> arg_f64(const Invocation& call, const char* key) {
  return required<double>(call, key, json_as_f64);
}
Result<bool> arg_bool(const Invocation& call, const char* key) {
  return required<bool>(call, key, json_as_bool);
}
Result<std::optional<std::string>> arg_optional_string(const Invocation& call, const char* key) {
  return optional<std::string>(call, key, json_as_string);
}
Result<std::optional<uint64_t>> arg_optional_u64(const Invocation& call, const char* key) {
  return optional<uint64_t>(call, key, json_as_u64);
}
Result<std::optional<double>> arg_optional_f64(const Invocation& call, const char* key) {
  return optional<double>(call, key, json_as_f64);
}

Result<Json> arg_take(Invocation& call, const char* key) {
  if (Status checked = readable(call, key); !checked) return unexpected(checked.error());
  // The non-const overload of find_member returns a mutable pointer, so the value can be moved out
  // below.
  Json* value = find_member(std::get<Json>(call.body), key);
  if (value == nullptr) {
    return unexpected(
        invalid_args_text(call, key, "command " + call.command + " missing required key " + key));
  }
  // The key stays in the object after the move; only its value is taken.
  return std::move(*value);
}

bool has_large_body(const Invocation& call) { return call.body_share && call.body_share->large(); }

void resolve_invoke(Invocation& call, Result<Json> answer) {
  // A call without a resolver has nowhere to answer, so the result is dropped.
  if (!call.resolver) return;
  if (!answer) return call.resolver(unexpected(std::move(answer).error()));
  call.resolver(json_write(*answer));
}

void resolve_invoke_text(Invocation& call, Result<std::string> json_text) {
  if (call.resolver) call.resolver(std::move(json_text));
}

bool decode_invoke_body(Invocation& call) {
  auto* wire = std::get_if<WireBody>(&call.body);
  if (wire == nullptr) return true;
  (void)count_operation(testing::Operation::BodyDecode, call.command);
  auto decoded = decode_wire_body(call.command, std::move(*wire));
  if (!decoded) {
    // Setting RawBytes before answering keeps later argument reads from hitting the WireBody
    // abort; they get the bytes-payload error instead.
    call.body = RawBytes();
    resolve_invoke(call, unexpected(std::move(decoded).error()));
    return false;
  }
  call.body = std::move(*decoded);
  return true;
}

void answer_sync(Invocation& call, const std::function<void(Invocation&)>& body) {
  if (decode_invoke_body(call)) body(call);
}

void answer_async(Invocation&& call, std::function<void(Invocation&)> body) {
  // A shared_ptr keeps the capture copyable for std::function; the Invocation lives until the
  // worker task ends.
  auto moved = std::make_shared<Invocation>(std::move(call));
  spawn_worker([moved, body = std::move(body)] {
    // A body that throws answers its call with an error, so the page is not left waiting.
    bool ran = run_guarded("a worker-pool task threw", [&] {
      if (decode_invoke_body(*moved)) body(*moved);
    });
    // Covers a throw before any answer. Because only the resolver's first call counts, this
    // fallback has no effect when the body had already answered.
    if (!ran && moved->resolver) {
      moved->resolver(unexpected("Command " + moved->command + " failed to complete"));
    }
  });
}

}  // namespace mirevo_web::window_shell
