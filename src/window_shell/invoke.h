// One command call from a page, its argument decoding and its one answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/access_policy.h"
#include "window_shell/app.h"

namespace mirevo_web::window_shell {

using RawBytes = std::vector<uint8_t>;
using InvokeBody = std::variant<Json, RawBytes>;

// Delivers the one answer of a call: JSON text on success, the error text on failure. Safe to
// call from any thread; only the first call counts.
using Resolver = std::function<void(Result<std::string>)>;

struct Invocation {
  std::string command;
  InvokeBody body;
  std::string webview_label;
  std::string window_label;
  AppHandle app;
  Resolver resolver;
  std::vector<CommandGrant> grants;
};

// Answers the page: a JSON value, or the error text as a JSON string.
void resolve_invoke(Invocation& call, Result<Json> answer);
// The same with a value already written as JSON text (records in declared member order).
void resolve_invoke_text(Invocation& call, Result<std::string> json_text);

// Moves the whole call to a worker; `body` decodes, runs and resolves there.
void answer_async(Invocation&& call, std::function<void(Invocation&)> body);

// Argument decoding by camelCase key, with the texts pages receive:
//   "invalid args `{key}` for command `{command}`: {detail}".
Result<std::string> arg_string(const Invocation& call, const char* key);
Result<uint64_t> arg_u64(const Invocation& call, const char* key);
Result<double> arg_f64(const Invocation& call, const char* key);
Result<bool> arg_bool(const Invocation& call, const char* key);
Result<std::optional<std::string>> arg_optional_string(const Invocation& call, const char* key);
Result<std::optional<uint64_t>> arg_optional_u64(const Invocation& call, const char* key);
Result<std::optional<double>> arg_optional_f64(const Invocation& call, const char* key);
// A record read by `decode` from the member (present and not null).
Result<Json> arg_value(const Invocation& call, const char* key);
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
