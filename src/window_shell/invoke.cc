#include "window_shell/invoke.h"

#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {
namespace {

// The member, none when absent; an error text when the body is raw bytes.
Result<const Json*> member(const Invocation& call, const char* key) {
  if (std::holds_alternative<RawBytes>(call.body)) {
    return unexpected(invalid_args_text(call, key,
                                        "command " + call.command + " expected a value for key " +
                                            key + " but the IPC call used a bytes payload"));
  }
  const Json& body = std::get<Json>(call.body);
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

template <typename T>
Result<T> required(const Invocation& call, const char* key, Result<T> (*read)(const Json&)) {
  auto value = member(call, key);
  if (!value) return unexpected(value.error());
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

Result<Json> arg_value(const Invocation& call, const char* key) {
  auto value = member(call, key);
  if (!value) return unexpected(value.error());
  if (*value == nullptr) {
    return unexpected(
        invalid_args_text(call, key, "command " + call.command + " missing required key " + key));
  }
  return **value;
}

void answer_async(Invocation&& call, std::function<void(Invocation&)> body) {
  auto moved = std::make_shared<Invocation>(std::move(call));
  spawn_worker([moved, body = std::move(body)] { body(*moved); });
}

}  // namespace mirevo_web::window_shell
