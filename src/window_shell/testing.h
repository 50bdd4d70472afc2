// What only tests reach in the layer: reads and listeners the product has no use for, the access
// policy's matching rules on their own, and the seams that count operations and make the next one
// fail. The product never calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "window_shell/access_policy.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

// Every window, in creation order.
std::vector<WindowRef> list_windows(const AppHandle& app);
Result<bool> window_ignores_cursor_events(const WindowRef& window);
Result<bool> webview_is_visible(const WebviewRef& webview);
Result<std::string> webview_url(const WebviewRef& webview);

// Listens on the app side to what is emitted to pages (events.h); `label` none hears every
// emission of the event.
using AppListener = std::function<void(const std::string& payload_json)>;
uint64_t listen_app(const AppHandle& app, std::string event, AppListener listener,
                    std::optional<std::string> label = std::nullopt);
void unlisten_app(const AppHandle& app, uint64_t id);

// Glob over the whole label: '*' is any run of characters, case significant.
bool label_pattern_matches(std::string_view pattern, std::string_view label);
// A context against a page: local matches only local pages, URL patterns only remote ones.
bool context_matches(std::string_view context, const CallerPage& page);

}  // namespace mirevo_web::window_shell

// Counting operations and making the next one fail, by operation and label. Nothing is counted
// until a test arms the seams: by its first reset_operation_counts, hold or fail_next.
namespace mirevo_web::window_shell::testing {

enum class Operation {
  WebviewSetBounds,
  WebviewShow,
  WebviewHide,
  WebviewSetFocus,
  WindowInnerSize,
  WindowScaleFactor,
  WindowShow,
  WindowHide,
  WebviewNavigate,
  BodyRead,    // a call's body read, by command name; counted as the reading starts
  BodyDecode,  // a call's body decoded, by command name; counted as the decoding starts
  BodyWait,    // a call's body read waits for room among the bytes in flight, by command name
  EventWrite,  // a large event payload written for the pages, by event name
};

uint64_t operation_count(Operation op, const std::string& label);
// Of those, the ones that ran on the main thread.
uint64_t operation_count_on_main_thread(Operation op, const std::string& label);
void reset_operation_counts();
// While held, `op` on `label` waits where it is counted until released: a test holds a body's
// decoding to see what the main thread does meanwhile. Only for operations off the main thread.
void hold(Operation op, const std::string& label);
void release(Operation op, const std::string& label);
// How many are waiting in a hold now.
uint64_t held_count(Operation op, const std::string& label);
// The next `op` on `label` fails with the text "injected failure"; asked n times, the next n do.
void fail_next(Operation op, const std::string& label);

// A test process runs one application after another: an exit request that finds the event
// loop gone (a late stop task of the application before) then returns instead of ending the
// process.
void keep_process_when_loop_has_ended();

}  // namespace mirevo_web::window_shell::testing
