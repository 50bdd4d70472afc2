// The layer's private state. Registries are touched on the main thread only; other threads reach
// them through post_to_main / call_on_main.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/glib_ptr.h"
#include "base/guarded.h"
#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/context.h"
#include "window_shell/events.h"
#include "window_shell/invoke.h"
#include "window_shell/page_wait.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

// A payload written on a pool thread (a large one): its JSON text and the whole script that
// hands it to a page, made from it there. `ready` turns true on the main thread once both are.
struct WrittenPayload {
  std::string json;
  std::string script;
  bool ready = false;
};

// What an emission of a page's call keeps until every page has been handed it (events.h).
class EmitHold {
 public:
  EmitHold(std::shared_ptr<IpcBodyShare> share, std::shared_ptr<IpcLineGate> line)
      : share_(std::move(share)), line_(std::move(line)) {}
  EmitHold(const EmitHold&) = delete;
  EmitHold& operator=(const EmitHold&) = delete;
  ~EmitHold() {
    if (holding_line_) line_->release();
  }

  // The emission waits for room at a page: the calling page's line waits with it until the
  // emission has been handed everywhere (main thread).
  void hold_line() {
    if (holding_line_ || !line_) return;
    holding_line_ = true;
    line_->hold();
  }

 private:
  std::shared_ptr<IpcBodyShare> share_;  // given back when the last holder ends
  std::shared_ptr<IpcLineGate> line_;
  bool holding_line_ = false;
};

struct QueuedEvent {
  std::string event;
  std::shared_ptr<const std::string> payload_json;  // shared by every webview it goes to
  std::shared_ptr<const WrittenPayload> written;    // in its place, one written off the main thread
  std::shared_ptr<EmitHold> hold;                   // shared by every webview it goes to
};

// What the page now loaded in a webview has been handed and not yet taken: the bytes of the
// scripts whose evaluation has not completed. A new load starts afresh; what the old page
// still had outstanding is no longer counted when its evaluations complete.
struct PageIntake {
  size_t outstanding = 0;
};

// A load_page_and_wait under way, kept with its webview until it is answered.
struct PageWait {
  uint64_t id = 0;
  PageWaitOptions options;
  std::function<void(PageArrival)> done;
  int loads_asked = 0;
  uint64_t commits_before = 0;  // the webview's commits when the latest load was asked
  guint timeout_source = 0;
};

struct WebviewEntry {
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;  // (owned by its GTK container; we hold one extra reference)
  GObjectPtr<WebKitWebView> view_ref;
  NavigationHook on_navigation;
  bool child = false;  // a child webview of a plain window, placed freely
  bool auto_resize = false;
  LogicalPosition position;
  LogicalSize size;
  // Event name -> handler ids of the page now loaded; dropped on every new load.
  std::map<std::string, std::set<uint64_t>> listeners;
  WebviewDocument document;
  bool load_under_way = false;  // a main-frame load has started and not finished
  std::vector<std::shared_ptr<PageWait>> page_waits;
  // Events for the page now loaded, in emission order, handed over at the next flush (or, while
  // the page has too much outstanding, once it has taken enough).
  std::deque<QueuedEvent> queued_events;
  std::shared_ptr<PageIntake> intake = std::make_shared<PageIntake>();
  // The queue waits for room: an emission queued meanwhile holds its caller's line.
  bool waiting_for_room = false;
  // Retained event name -> the emission the page now loaded has been handed (dropped on every
  // new load), so a page that listens twice still gets it once.
  std::map<std::string, uint64_t> retained_handed;
  std::vector<gulong> signal_ids;
};

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;  // (owned by GTK as a toplevel; we hold one extra reference)
  GObjectPtr<GtkWindow> window_ref;
  GtkWidget* layout = nullptr;  // plain windows: the GtkLayout that holds child webviews
  bool webview_window = false;
  std::vector<std::string> webview_labels;  // creation order
  std::optional<PhysicalSize> last_size;
  std::optional<PhysicalPosition> last_position;
  std::optional<LogicalSize> last_logical_size;  // for auto-resizing children
  bool ignore_cursor = false;
  GObjectPtr<GtkCssProvider> background_css;
  std::vector<gulong> signal_ids;
};

// The last retained emission of an event, for pages that start listening later.
struct RetainedEvent {
  uint64_t emission = 0;
  std::shared_ptr<const std::string> payload_json;
};

struct AppListenerEntry {
  std::string event;
  std::optional<std::string> label;
  AppListener listener;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  // Set before build, read-only afterwards.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHook setup_hook;
  RemoteCallCheck remote_call_check;
  std::set<Plugin> plugins;
  std::optional<std::filesystem::path> executable_override;
  AppContext context;

  // Main thread only.
  RunEventHandler run_event_handler;
  GObjectPtr<WebKitWebContext> web_context;
  std::vector<std::string> window_order;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  std::vector<std::string> webview_order;
  std::map<std::string, std::unique_ptr<WebviewEntry>> webviews;
  std::map<uint64_t, AppListenerEntry> app_listeners;
  uint64_t next_listener_id = 1;
  // Webviews with queued events, in the order they got their first one, and the main-loop
  // source that flushes them (0: none pending).
  std::vector<std::string> webviews_with_events;
  guint event_flush_source = 0;
  std::map<std::string, RetainedEvent> retained_events;
  uint64_t next_retained_emission = 1;
  uint64_t next_page_wait_id = 1;
  bool exiting = false;
  bool running = false;
  int exit_code = 0;

  // Any thread.
  std::mutex loop_mutex;
  bool loop_closed = false;
};

// Queues `task` to the main loop (also when called on the main thread). False once the loop has
// ended.
bool post_to_main(AppCore& core, std::function<void()> task);

// run_on_main_thread_and_wait (app.h) for the core.
Status wait_for_main_task(AppCore& core, std::function<void()> task);

// Runs `fn` on the main thread and answers its result; at once when already there.
template <typename T>
Result<T> call_on_main(AppCore& core, std::function<Result<T>()> fn) {
  if (on_main_thread()) return fn();
  std::optional<Result<T>> result;
  Status ran = wait_for_main_task(core, [&] { result.emplace(fn()); });
  if (!ran) return unexpected(std::move(ran).error());
  return std::move(*result);
}

WindowEntry* find_window(AppCore& core, const std::string& label);
WebviewEntry* find_webview(AppCore& core, const std::string& label);

std::string window_not_found(const std::string& label);
std::string webview_not_found(const std::string& label);

// Delivers one run event to the handler (main thread).
void dispatch_run_event(AppCore& core, RunEvent& event);
// The exit-request road of app_exit and of the last window closing (main thread).
void request_exit(AppCore& core, std::optional<int> code);

// Webview construction shared by webview windows and child webviews (main thread).
Result<WebviewEntry*> create_webview(AppCore& core, const std::string& window_label,
                                     WebviewOptions options, bool child);
void forget_webview(AppCore& core, std::string label);
// A new window's signals (main thread); forgetting it disconnects them and forgets its webviews.
void connect_window_signals(AppCore& core, WindowEntry& window);
void forget_window(AppCore& core, std::string label);

// The custom schemes.
void register_app_scheme(AppCore& core, WebKitWebContext* context);
void register_ipc_scheme(AppCore& core, WebKitWebContext* context);

// A page has just started listening to `event`: hands it the retained emission it has not had
// yet (main thread).
void page_started_listening(AppCore& core, WebviewEntry& webview, const std::string& event);
// A new document was committed in the webview: the events queued for the old one are dropped,
// and what the old one was handed no longer counts (main thread).
void page_replaced(WebviewEntry& webview);

// The page waits of `webview` (page_wait.h) after a main-frame load event, after its page
// started listening to an event, and after its web process ended; the event is already noted
// in the entry (main thread).
void page_waits_on_load(AppCore& core, WebviewEntry& webview, WebKitLoadEvent event);
void page_waits_on_listen(AppCore& core, WebviewEntry& webview);
void page_waits_on_process_end(AppCore& core, WebviewEntry& webview);
// Answers Gone to the waits of a webview that is going, or of every webview once the loop has
// ended (main thread).
void end_page_waits(AppCore& core, WebviewEntry& webview);

// The layer's own commands ("plugin:<area>|<name>"); false when the name is not one of them.
bool handle_shell_command(AppCore& core, Invocation& call);

// Test counters and injected failures (testing.h); an error when a failure was injected.
Status count_operation(testing::Operation op, const std::string& label);
// Whether a test asked app_exit to leave the process alone once the loop has ended.
bool process_kept_when_loop_has_ended();

}  // namespace mirevo_web::window_shell
