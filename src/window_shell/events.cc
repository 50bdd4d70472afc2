// Events to pages and app-side listeners, and script evaluation.
#include "window_shell/events.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {
namespace {

bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

bool page_listens_now(const WebviewEntry& webview, const std::string& event) {
  auto found = webview.listeners.find(event);
  return found != webview.listeners.end() && !found->second.empty();
}

void schedule_flush(AppCore& core);

constexpr std::string_view kDeliverStart =
    "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.deliver([";
constexpr std::string_view kDeliverEnd = "])";

// A script handed to a page, until its evaluation completes.
struct HandedScript {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::shared_ptr<PageIntake> intake;
  size_t bytes = 0;
};

// The page has taken the script (or it ended with its page): its bytes no longer count, and
// what waits for that room goes on.
void on_script_taken(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<HandedScript> handed(static_cast<HandedScript*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  handed->intake->outstanding -= std::min(handed->bytes, handed->intake->outstanding);
  run_guarded("a page's taking of a script threw", [&] {
    auto core = handed->core.lock();
    if (!core) return;
    WebviewEntry* webview = find_webview(*core, handed->label);
    if (webview != nullptr && webview->intake == handed->intake &&
        !webview->queued_events.empty()) {
      schedule_flush(*core);
    }
  });
}

void evaluate(AppCore& core, WebviewEntry& webview, const std::string& script) {
  webview.intake->outstanding += script.size();
  auto* handed =
      new HandedScript{core.weak_from_this(), webview.label, webview.intake, script.size()};
  webkit_web_view_evaluate_javascript(webview.view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      on_script_taken, handed);
}

// Whether a script of `bytes` more fits beside what the page has outstanding (`outstanding`,
// the part of this turn's script not yet handed included): within the bound, or alone.
bool has_room(size_t outstanding, size_t bytes) {
  return outstanding == 0 ||
         bytes <= kMaxPageWriteBytes - std::min(outstanding, kMaxPageWriteBytes);
}

// Hands every queued event over in one script per webview: the events of one main-loop turn
// cost one evaluation, in the order they were emitted. An event whose page has stopped
// listening meanwhile is left out. A payload written off the main thread goes in the script
// made with it, in its place among the others, and is the last a webview gets in this turn:
// handing WebKit a script of megabytes takes it a while, so two never go in one turn. A
// webview's events also stop at one still being written, and at one that would pass what the
// page may have outstanding; the rest go in a later flush, which the writer or the page's
// taking of a script asks for.
void flush_queued_events(AppCore& core) {
  core.event_flush_source = 0;
  std::vector<std::string> labels = std::move(core.webviews_with_events);
  core.webviews_with_events.clear();
  for (const std::string& label : labels) {
    WebviewEntry* webview = find_webview(core, label);
    if (webview == nullptr) continue;
    std::deque<QueuedEvent>& queued = webview->queued_events;
    const bool was_waiting = std::exchange(webview->waiting_for_room, false);
    // Each payload travels as a string literal that the page parses as JSON, so the page sees
    // exactly the value: every member its own property, "__proto__" included.
    std::string script;
    auto hand_over = [&] {
      if (script.empty()) return;
      script += kDeliverEnd;
      evaluate(core, *webview, script);
      script.clear();
    };
    size_t next = 0;
    bool written_handed = false;
    for (; next < queued.size(); ++next) {
      const QueuedEvent& entry = queued[next];
      if (!page_listens_now(*webview, entry.event)) continue;
      const size_t outstanding = webview->intake->outstanding + script.size();
      if (entry.written) {
        if (!entry.written->ready || written_handed) break;
        if (!has_room(outstanding, entry.written->script.size())) {
          webview->waiting_for_room = true;
          break;
        }
        if (entry.written->script.empty()) continue;  // its writer failed
        hand_over();
        evaluate(core, *webview, entry.written->script);
        written_handed = true;
        continue;
      }
      const std::string event = js_string_literal(entry.event);
      const std::string payload = js_string_literal(*entry.payload_json);
      const size_t piece = (script.empty() ? kDeliverStart.size() + kDeliverEnd.size() : 1) +
                           event.size() + 1 + payload.size();
      if (!has_room(outstanding, piece)) {
        webview->waiting_for_room = true;
        break;
      }
      script += script.empty() ? kDeliverStart : ",";
      script += event;
      script += ',';
      script += payload;
    }
    hand_over();
    // What went (or was left out) is dropped, and with it what it held.
    if (next == queued.size()) {
      queued.clear();
      continue;
    }
    // A later turn goes on: at once after a written payload, else once the next is written or
    // the page has taken enough. Meanwhile what waits for room holds its callers' lines (what
    // was queued while it waited holds them already).
    const QueuedEvent& first = queued[next];
    if (written_handed && !webview->waiting_for_room && (!first.written || first.written->ready)) {
      schedule_flush(core);
    }
    if (webview->waiting_for_room && !was_waiting) {
      for (size_t waiting = next; waiting < queued.size(); ++waiting) {
        if (queued[waiting].hold) queued[waiting].hold->hold_line();
      }
    }
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(next));
    core.webviews_with_events.push_back(label);
  }
}

// A flush that threw has lost its turn's events; the webviews whose events it had not reached
// yet are flushed again, or no later event would reach them.
void flush_again_after_a_throw(AppCore& core) {
  for (const std::string& label : core.webview_order) {
    WebviewEntry* webview = find_webview(core, label);
    if (webview == nullptr || webview->queued_events.empty()) continue;
    if (std::ranges::find(core.webviews_with_events, label) == core.webviews_with_events.end()) {
      core.webviews_with_events.push_back(label);
    }
  }
  if (!core.webviews_with_events.empty()) schedule_flush(core);
}

gboolean on_flush_queued_events(gpointer data) noexcept {
  auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  if (!core) return G_SOURCE_REMOVE;
  if (!run_guarded("the event flush threw", [&] { flush_queued_events(*core); })) {
    run_guarded("the event flush threw", [&] { flush_again_after_a_throw(*core); });
  }
  return G_SOURCE_REMOVE;
}

void schedule_flush(AppCore& core) {
  if (core.event_flush_source == 0) {
    core.event_flush_source =
        g_idle_add_full(G_PRIORITY_DEFAULT, on_flush_queued_events,
                        new std::weak_ptr<AppCore>(core.weak_from_this()),
                        [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
  }
}

// False when the page does not listen to `event`.
bool queue_event(AppCore& core, WebviewEntry& webview, const std::string& event,
                 const std::shared_ptr<const std::string>& payload_json,
                 const std::shared_ptr<const WrittenPayload>& written = nullptr,
                 const std::shared_ptr<EmitHold>& hold = nullptr) {
  if (!page_listens_now(webview, event)) return false;
  if (webview.queued_events.empty()) core.webviews_with_events.push_back(webview.label);
  if (hold && webview.waiting_for_room) hold->hold_line();
  webview.queued_events.push_back(QueuedEvent{event, payload_json, written, hold});
  schedule_flush(core);
  return true;
}

// Main thread: the app-side listeners of `event` (for `label`, when given) that match now; a
// listener may listen or unlisten while they run.
void tell_app_listeners(AppCore& core, const std::optional<std::string>& label,
                        const std::string& event, const std::string& payload_json) {
  std::vector<AppListener> matching;
  for (const auto& [id, entry] : core.app_listeners) {
    if (entry.event != event) continue;
    if (label && entry.label && *entry.label != *label) continue;
    matching.push_back(entry.listener);
  }
  for (const AppListener& listener : matching) listener(payload_json);
}

// Main thread: the listening webviews (queued for this turn's flush) and the matching app-side
// listeners (called now).
void deliver(AppCore& core, const std::optional<std::string>& label, const std::string& event,
             const std::shared_ptr<const std::string>& payload_json, bool retain = false,
             const std::shared_ptr<EmitHold>& hold = nullptr) {
  uint64_t emission = 0;
  if (retain) {
    emission = core.next_retained_emission++;
    core.retained_events[event] = RetainedEvent{emission, payload_json};
  }
  for (const std::string& webview_label : core.webview_order) {
    if (label && webview_label != *label) continue;
    if (WebviewEntry* webview = find_webview(core, webview_label)) {
      if (queue_event(core, *webview, event, payload_json, nullptr, hold) && retain) {
        webview->retained_handed[event] = emission;
      }
    }
  }
  tell_app_listeners(core, label, event, *payload_json);
}

// Main thread: an emission whose payload is written on the pool. Its place among the events of
// the listening webviews is taken now; the pages get it once it is made, the app-side listeners
// hear it then.
void deliver_written(AppCore& core, const std::optional<std::string>& label,
                     const std::string& event, std::function<std::string()> write_payload,
                     const std::shared_ptr<EmitHold>& hold) {
  auto written = std::make_shared<WrittenPayload>();
  for (const std::string& webview_label : core.webview_order) {
    if (label && webview_label != *label) continue;
    if (WebviewEntry* webview = find_webview(core, webview_label)) {
      (void)queue_event(core, *webview, event, nullptr, written, hold);
    }
  }
  spawn_bridge_task(BridgeLane::Large, [weak = core.weak_from_this(), written, label, event,
                                        write_payload = std::move(write_payload)]() mutable {
    (void)count_operation(testing::Operation::EventWrite, event);
    // A writer that throws still marks its place ready, empty, or the page's later events would
    // wait behind it for good.
    if (!run_guarded("writing a large event payload threw", [&] {
          written->json = write_payload();
          std::string literal = js_string_literal(written->json);
          written->script.reserve(kDeliverStart.size() + event.size() + literal.size() + 8);
          written->script += kDeliverStart;
          written->script += js_string_literal(event);
          written->script += ',';
          written->script += literal;
          written->script += kDeliverEnd;
        })) {
      written->json.clear();
      written->script.clear();
    }
    // What the payload was written from is freed here too, not on the main thread.
    write_payload = nullptr;
    auto core = weak.lock();
    if (!core) return;
    (void)post_to_main(*core, [core, written, label, event] {
      written->ready = true;
      schedule_flush(*core);
      if (!written->script.empty()) tell_app_listeners(*core, label, event, written->json);
      // The pages need only the script, which may wait for them a while; the text is freed
      // off the main thread.
      spawn_bridge_task(BridgeLane::Large, [json = std::move(written->json)] {});
    });
  });
}

// At once on the main thread; from elsewhere as one task to it, so each thread's emissions
// keep their order.
Status deliver_anywhere(const AppHandle& app, std::optional<std::string> label,
                        std::string_view event, std::string payload_json, bool retain = false,
                        std::shared_ptr<EmitHold> hold = nullptr) {
  if (Status checked = check_event_name(event); !checked) return checked;
  auto payload = std::make_shared<const std::string>(std::move(payload_json));
  return run_on_main_thread(
      app,
      [core = app.core_ptr(), label = std::move(label), name = std::string(event), payload, retain,
       hold = std::move(hold)] { deliver(*core, label, name, payload, retain, hold); });
}

}  // namespace

std::shared_ptr<EmitHold> emit_hold(const Invocation& call) {
  return std::make_shared<EmitHold>(call.body_share, call.line_gate);
}

void page_replaced(WebviewEntry& webview) {
  webview.queued_events.clear();
  webview.waiting_for_room = false;
  webview.intake = std::make_shared<PageIntake>();
}

void page_started_listening(AppCore& core, WebviewEntry& webview, const std::string& event) {
  page_waits_on_listen(core, webview);
  auto retained = core.retained_events.find(event);
  if (retained == core.retained_events.end()) return;
  auto handed = webview.retained_handed.find(event);
  if (handed != webview.retained_handed.end() && handed->second == retained->second.emission) {
    return;
  }
  if (queue_event(core, webview, event, retained->second.payload_json)) {
    webview.retained_handed[event] = retained->second.emission;
  }
}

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

Status emit(const AppHandle& app, std::string_view event, const Json& payload) {
  return deliver_anywhere(app, std::nullopt, event, json_write(payload));
}

Status emit_retained(const AppHandle& app, std::string_view event, const Json& payload) {
  return deliver_anywhere(app, std::nullopt, event, json_write(payload), true);
}

Status drop_retained(const AppHandle& app, std::string_view event) {
  if (Status checked = check_event_name(event); !checked) return checked;
  return run_on_main_thread(app, [core = app.core_ptr(), name = std::string(event)] {
    core->retained_events.erase(name);
  });
}

Status emit_json_text(const AppHandle& app, std::string_view event, std::string payload,
                      std::shared_ptr<EmitHold> hold) {
  return deliver_anywhere(app, std::nullopt, event, std::move(payload), false, std::move(hold));
}

Status emit_to_label(const AppHandle& app, std::string_view label, std::string_view event,
                     std::string payload_json, std::shared_ptr<EmitHold> hold) {
  return deliver_anywhere(app, std::string(label), event, std::move(payload_json), false,
                          std::move(hold));
}

Status emit_written_off_main(const AppHandle& app, std::optional<std::string> label,
                             std::string_view event, std::function<std::string()> write_payload,
                             std::shared_ptr<EmitHold> hold) {
  if (Status checked = check_event_name(event); !checked) return checked;
  return run_on_main_thread(
      app, [core = app.core_ptr(), label = std::move(label), name = std::string(event),
            write_payload = std::move(write_payload), hold = std::move(hold)]() mutable {
        deliver_written(*core, label, name, std::move(write_payload), hold);
      });
}

bool page_listens(const WebviewRef& webview, std::string_view event) {
  std::string name(event);
  auto listens = call_on_main<bool>(
      webview.app.core(),
      [core = webview.app.core_ptr(), label = webview.label, name]() -> Result<bool> {
        WebviewEntry* entry = find_webview(*core, label);
        return entry != nullptr && page_listens_now(*entry, name);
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

Result<std::string> eval_answer(GObject* source, GAsyncResult* result) {
  GError* raw_error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
  GErrorPtr error(raw_error);
  if (value == nullptr) return unexpected(std::string(error ? error->message : "script failed"));
  GObjectPtr<JSCValue> owned(value);
  if (jsc_value_is_undefined(value)) return std::string("null");
  GCharPtr json(jsc_value_to_json(value, 0));
  return std::string(json ? json.get() : "null");
}

// The waiter is answered whatever happens here, an error when reading the answer threw.
void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::shared_ptr<EvalWait>> wait(static_cast<std::shared_ptr<EvalWait>*>(data));
  // The text fits in the string itself: no allocation that could throw again.
  Result<std::string> answer = unexpected(std::string("script failed"));
  run_guarded("reading a script's result threw", [&] { answer = eval_answer(source, result); });
  std::lock_guard lock((*wait)->mutex);
  (*wait)->result.emplace(std::move(answer));
  (*wait)->done.notify_all();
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
