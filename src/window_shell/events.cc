// Events to pages and app-side listeners, and script evaluation.
#include "window_shell/events.h"

#include <webkit2/webkit2.h>

#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Main thread: one webview's page and the matching app-side listeners.
void deliver(AppCore& core, const std::optional<std::string>& label, const std::string& event,
             const std::string& payload) {
  for (const std::string& webview_label : std::vector<std::string>(core.webview_order)) {
    if (label && webview_label != *label) continue;
    if (WebviewEntry* webview = find_webview(core, webview_label)) {
      deliver_event_to_webview(*webview, event, payload);
    }
  }
  for (const auto& [id, entry] : std::map<uint64_t, AppListenerEntry>(core.app_listeners)) {
    if (entry.event != event) continue;
    if (label && entry.label && *entry.label != *label) continue;
    entry.listener(payload);
  }
}

Status deliver_anywhere(const AppHandle& app, std::optional<std::string> label,
                        std::string_view event, const std::string& payload) {
  if (Status checked = check_event_name(event); !checked) return checked;
  std::string name(event);
  auto core = app.core_ptr();
  Status posted = run_on_main_thread(app, [core, label = std::move(label), name, payload] {
    deliver(*core, label, name, payload);
  });
  return posted;
}

}  // namespace

Status check_event_name(std::string_view event) {
  if (event.empty()) return unexpected(std::string("event name must not be empty"));
  for (char c : event) {
    if (!event_name_char(c)) {
      return unexpected(
          "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
  }
  return {};
}

void deliver_event_to_webview(WebviewEntry& webview, const std::string& event,
                              const std::string& payload_json) {
  auto found = webview.listeners.find(event);
  if (found == webview.listeners.end() || found->second.empty()) return;
  std::string script = "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.deliver(" +
                       js_string_literal(event) + "," + payload_json + ")";
  webkit_web_view_evaluate_javascript(webview.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

Status emit(const AppHandle& app, std::string_view event, const Json& payload) {
  return deliver_anywhere(app, std::nullopt, event, json_write(payload));
}

Status emit_json_text(const AppHandle& app, std::string_view event, const std::string& payload) {
  return deliver_anywhere(app, std::nullopt, event, payload);
}

Status emit_to_label(const AppHandle& app, std::string_view label, std::string_view event,
                     const std::string& payload_json) {
  return deliver_anywhere(app, std::string(label), event, payload_json);
}

bool page_listens(const WebviewRef& webview, std::string_view event) {
  std::string name(event);
  auto listens = call_on_main<bool>(
      webview.app.core(),
      [core = webview.app.core_ptr(), label = webview.label, name]() -> Result<bool> {
        WebviewEntry* entry = find_webview(*core, label);
        if (entry == nullptr) return false;
        auto found = entry->listeners.find(name);
        return found != entry->listeners.end() && !found->second.empty();
      });
  return listens && *listens;
}

uint64_t listen_app(const AppHandle& app, std::string event, AppListener listener,
                    std::optional<std::string> label) {
  auto id = call_on_main<uint64_t>(
      app.core(), [core = app.core_ptr(), event, listener, label]() -> Result<uint64_t> {
        uint64_t id = core->next_listener_id++;
        core->app_listeners.emplace(id, AppListenerEntry{event, label, listener});
        return id;
      });
  return id ? *id : 0;
}

void unlisten_app(const AppHandle& app, uint64_t id) {
  (void)run_on_main_thread(app, [core = app.core_ptr(), id] { core->app_listeners.erase(id); });
}

namespace {

struct EvalWait {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<std::string>> result;
};

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* wait = static_cast<std::shared_ptr<EvalWait>*>(data);
  GError* raw_error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
  GErrorPtr error(raw_error);
  Result<std::string> answer = std::string("null");
  if (value == nullptr) {
    answer = unexpected(std::string(error ? error->message : "script failed"));
  } else {
    if (jsc_value_is_undefined(value)) {
      answer = std::string("null");
    } else {
      GCharPtr json(jsc_value_to_json(value, 0));
      answer = std::string(json ? json.get() : "null");
    }
    g_object_unref(value);
  }
  {
    std::lock_guard lock((*wait)->mutex);
    (*wait)->result.emplace(std::move(answer));
    (*wait)->done.notify_all();
  }
  delete wait;
}

}  // namespace

Result<std::string> webview_eval(const WebviewRef& ref, const std::string& script) {
  if (on_main_thread()) {
    return unexpected(
        std::string("webview_eval waits for the main loop; call it from another thread"));
  }
  auto wait = std::make_shared<EvalWait>();
  std::string label = ref.label;
  auto started = call_on_main<bool>(
      ref.app.core(), [core = ref.app.core_ptr(), label, script, wait]() -> Result<bool> {
        WebviewEntry* webview = find_webview(*core, label);
        if (webview == nullptr) return unexpected(webview_not_found(label));
        webkit_web_view_evaluate_javascript(webview->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, on_eval_finished,
                                            new std::shared_ptr<EvalWait>(wait));
        return true;
      });
  if (!started) return unexpected(started.error());
  std::unique_lock lock(wait->mutex);
  if (!wait->done.wait_for(lock, std::chrono::seconds(30),
                           [&] { return wait->result.has_value(); })) {
    return unexpected(std::string("script did not finish within 30 s"));
  }
  return std::move(*wait->result);
}

}  // namespace mirevo_web::window_shell
