// A real application for the pane tests: the program's own command dispatch and access policy,
// the managed pane states, window "main" with its host page in either hosting mode, and pages
// served by a loopback node server.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "native_layout/state.h"
#include "native_layout/testing.h"
#include "pane_relay/state.h"
#include "pane_relay/testing.h"
#include "support/stderr_capture.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::panes_test {

enum class Hosting { Native, SeparateWindows };

// "native" / "separate_windows": a test parameter's name and how a failing run prints it.
inline const char* hosting_name(Hosting hosting) {
  return hosting == Hosting::Native ? "native" : "separate_windows";
}
inline void PrintTo(Hosting hosting, std::ostream* out) { *out << hosting_name(hosting); }

struct PaneTestOptions {
  Hosting hosting = Hosting::Native;
  // Hands resize, move and scale events of "main" to the layout, as the shell's handler does.
  bool forward_window_events = true;
  // Builds window "main" with the host page before the body runs.
  bool build_main = true;
};

struct PaneEnv {
  window_shell::AppHandle app;
  std::string origin;  // http://127.0.0.1:<port>
  Hosting hosting = Hosting::Native;
  window_shell::WindowRef main;
  window_shell::WebviewRef host;  // "main-host" (native) or "main" (separate windows)
  std::filesystem::path scratch;  // this test's own folder, removed at its end
  // Move events of window "main" that the run-event handler has seen (and reacted to).
  std::shared_ptr<std::atomic<int>> main_moves;

  std::string url(const std::string& path) const { return origin + path; }
  // A pane's webview: a child of "main" (native) or its own window's webview.
  window_shell::WebviewRef pane(const std::string& label) const;
  pane_relay::PaneRelayState& relay() const;
  native_layout::NativeWebviewLayoutManager& layout() const;
};

// Builds window "main" as the shell's setup does and waits until the host page listens.
bool open_main(PaneEnv& env);

void run_pane_test(PaneTestOptions options, const std::function<void(PaneEnv&)>& body);

// A command called from a page: the value's JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& answer);
Answer ok(std::string json_text);
Answer err(std::string text);

Answer invoke(const window_shell::WebviewRef& page, const std::string& command,
              const std::string& args_js);

// pane_webview_window_create from the host page.
struct CreateRequest {
  std::string label;
  std::string path = "/pane";
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
  std::optional<std::string> chrome_boot;
};
Answer create_pane(const PaneEnv& env, const CreateRequest& request);
// pane_webview_window_control from the host page; `extra_js` adds members, e.g. "revision: 3".
Answer control_pane(const PaneEnv& env, const std::string& label, const std::string& action,
                    const std::string& extra_js = "");

// Waits until the page has loaded and listens to the pane events.
bool wait_listening(const window_shell::WebviewRef& page);
// The payloads of `event` that the page heard, as JSON text ("[]" when none).
std::string heard(const window_shell::WebviewRef& page, const std::string& event);
bool wait_heard(const window_shell::WebviewRef& page, const std::string& event,
                const std::string& payloads_json);

// Geometry in logical pixels, the unit of the layout and of the pages: what the window shell
// reports in physical pixels divided by the window's scale factor, so the same numbers hold at
// any GDK_SCALE.
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};
std::ostream& operator<<(std::ostream& out, const LogicalRect& rect);
// None when the bounds or the scale factor of the webview's window cannot be read.
std::optional<LogicalRect> logical_bounds(const window_shell::WebviewRef& webview);
std::optional<window_shell::LogicalSize> logical_inner_size(const window_shell::WindowRef& window);

// Sets (or, with none, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

using mirevo_web::testing::StderrCapture;

}  // namespace mirevo_web::panes_test
