/*
 * Runs each pane GUI test against a Node fixture page server on loopback, inside an app built with
 * the program's own dispatch, pane relay state and layout manager. run_pane_test gives the test
 * its own data and cache folders, starts the server and reads its port. It then builds the app
 * and, unless told otherwise, opens window "main" with its host page before calling the body. The
 * page helpers drive commands by evaluating scripts in a webview and polling what the scripts left
 * on window, namely __answers for command results and __events for heard events. ScopedEnv sets an
 * environment variable for a scope and restores it afterwards.
 */
#include "panes_gui/pane_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_context/app_context.h"
#include "app_context/embedded_assets.h"
#include "base/json.h"
#include "base/process.h"
#include "main/dispatch.h"
#include "native_layout/layout_commands.h"
#include "pane_common/hosting.h"
#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/invoke.h"

namespace mirevo_web::panes_test {

namespace ws = window_shell;
using mirevo_test::wait_for;
using mirevo_web::testing::eval;
using mirevo_web::testing::wait_for_script;

namespace {

// The loopback page server; ended when the test is.
class FixtureServer {
 public:
  explicit FixtureServer(SpawnedProcess process) : process_(std::move(process)) {}
  // The server is stopped with SIGTERM and waited for, so each test leaves no server process
  // behind.
  ~FixtureServer() {
    if (process_.child.valid()) {
      ::kill(process_.child.pid(), SIGTERM);
      (void)process_.child.wait();
    }
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // The port from the first line of its output.
  std::optional<int> read_port() {
    std::string line;
    const int fd = process_.stdout_pipe.get();
    // Output is read in 64-byte chunks until the first newline. Each poll waits up to 10 s, and a
    // timeout, poll error or end of output gives no port.
    while (line.find('\n') == std::string::npos) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return std::nullopt;
      char buffer[64];
      auto got = read_fd(fd, buffer, sizeof buffer);
      if (!got || *got == 0) return std::nullopt;
      line.append(buffer, *got);
    }
    // atoi reads only the leading digits and stops at the newline, so "41235\n" gives 41235.
    return std::atoi(line.c_str());
  }

 private:
  SpawnedProcess process_;
};

// origin is written only when a port was read. On any failure the test is marked failed
// non-fatally and null is returned.
std::unique_ptr<FixtureServer> start_fixture_server(std::string& origin) {
  SpawnOptions options;
  options.program = "node";
  options.args = {std::string(MIREVO_TEST_DIR) + "/panes_gui/fixture_server.mjs"};
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  if (!spawned) {
    ADD_FAILURE() << "node did not start: " << spawned.error();
    return nullptr;
  }
  auto server = std::make_unique<FixtureServer>(std::move(*spawned));
  auto port = server->read_port();
  if (!port) {
    ADD_FAILURE() << "the fixture server reported no port";
    return nullptr;
  }
  origin = "http://127.0.0.1:" + std::to_string(*port);
  return server;
}

// JSON string syntax is used to quote text that is spliced into the scripts run in pages.
std::string js_text(const std::string& text) { return json_write(Json(text)); }

}  // namespace

// With native hosting, every pane is a child webview of window "main". With separate windows, each
// pane sits in a window that bears its own label.
ws::WebviewRef PaneEnv::pane(const std::string& label) const {
  if (hosting == Hosting::Native) return ws::WebviewRef{app, label, "main"};
  return ws::WebviewRef{app, label, label};
}

pane_relay::PaneRelayState& PaneEnv::relay() const {
  return app.state<pane_relay::PaneRelayState>();
}

native_layout::NativeWebviewLayoutManager& PaneEnv::layout() const {
  return app.state<native_layout::NativeWebviewLayoutManager>();
}

bool open_main(PaneEnv& env) {
  ws::WindowOptions window;
  window.label = "main";
  window.title = "mirevo-web";
  window.inner_size = {1200, 800};
  ws::WebviewOptions host;
  host.url = ws::WebviewUrl::external(env.url("/host"));
  if (env.hosting == Hosting::Native) {
    auto main = ws::build_window(env.app, window);
    if (!main) return false;
    host.label = "main-host";
    // In native hosting, the host page is a child of "main" with automatic resizing turned off.
    // That leaves its bounds to the layout manager, which the resize tests observe.
    auto webview = ws::add_child_webview(*main, std::move(host), {0, 0}, {1200, 800});
    if (!webview || !ws::webview_set_auto_resize(*webview, false)) return false;
    env.main = *main;
    env.host = *webview;
  } else {
    auto webview = ws::build_webview_window(env.app, window, std::move(host));
    if (!webview) return false;
    env.main = ws::WindowRef{env.app, "main"};
    env.host = *webview;
  }
  return wait_listening(env.host);
}

void run_pane_test(PaneTestOptions options, const std::function<void(PaneEnv&)>& body) {
  // Every test its own folders, browsing data included: parallel runs (a test and its twin at
  // another scale) must never see each other's files.
  mirevo_test::TempDir scratch;
  ScopedEnv data_home("XDG_DATA_HOME", (scratch.path() / "data").string());
  ScopedEnv cache_home("XDG_CACHE_HOME", (scratch.path() / "cache").string());
  std::string origin;
  auto server = start_fixture_server(origin);
  // start_fixture_server has already recorded the failure.
  if (!server) return;
  ws::AppBuilder builder;
  // As the shell does, once: the switch is not read again.
  builder.manage(std::make_shared<pane_common::PaneHosting>(
      pane_common::PaneHosting{options.hosting == Hosting::Native}));
  builder.manage(std::make_shared<pane_relay::PaneRelayState>());
  builder.manage(std::make_shared<native_layout::NativeWebviewLayoutManager>());
  // Commands go through the program's own dispatch, so access checks run as they do in the shell.
  builder.invoke_handler(dispatch_own_command);
  auto context = app_context::build_app_context(app_context::embedded_asset_table());

  auto main_moves = std::make_shared<std::atomic<int>>(0);
  ws::RunEventHandler handler = [forward = options.forward_window_events, main_moves](
                                    const ws::AppHandle& app, ws::RunEvent& event) {
    // Only window events of "main" other than Other are considered, and they reach the layout only
    // when forwarding is enabled.
    if (event.kind != ws::RunEvent::Kind::WindowEvent) return;
    if (event.window_label != "main" || event.window_event == ws::WindowEventKind::Other) return;
    if (forward) native_layout::on_main_window_event(app, event.window_event);
    // Counted after the reaction, so a test that sees the count sees what the move did.
    if (event.window_event == ws::WindowEventKind::Moved) ++*main_moves;
  };
  const int code = mirevo_web::testing::run_gui_test(
      std::move(builder), std::move(context),
      [&](const ws::AppHandle& app) {
        PaneEnv env;
        env.app = app;
        env.origin = origin;
        env.hosting = options.hosting;
        env.scratch = scratch.path();
        env.main_moves = main_moves;
        ASSERT_TRUE(mirevo_test::locale_as_asked())
            << "the comma-decimal locale did not take effect";
        if (options.build_main) {
          ASSERT_TRUE(open_main(env)) << "window \"main\" with its host page";
          // The geometry checks below mean something at the scale that the run asked for.
          auto scale = ws::window_scale_factor(env.main);
          ASSERT_TRUE(scale) << scale.error();
          // Test twins run at different scales. A mismatch here would make the geometry checks
          // compare the wrong numbers.
          ASSERT_EQ(*scale, mirevo_web::testing::expected_scale());
        }
        body(env);
      },
      handler);
  // A nonzero exit code from the GUI run fails the test even if every assertion in the body
  // passed.
  EXPECT_EQ(code, 0);
}

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "err ") << answer.text;
}

Answer ok(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer err(std::string text) { return Answer{false, std::move(text)}; }

// Every call gets its own slot in window.__answers, numbered by a counter that is atomic across
// threads. An undefined result is stored as null, and a rejection is stored as its text. The
// script ends in 0, so any other eval result means the invoke could not even be started.
Answer invoke(const ws::WebviewRef& page, const std::string& command, const std::string& args_js) {
  static std::atomic<int> next_id{1};
  const std::string id = std::to_string(next_id++);
  const std::string slot = "window.__answers[" + id + "]";
  const std::string started =
      eval(page, "window.__answers = window.__answers || {}; window.__SHELL__.core.invoke(" +
                     js_text(command) + ", " + args_js + ").then(v => " + slot +
                     " = {ok: true, text: JSON.stringify(v === undefined ? null : v)}, e => " +
                     slot + " = {ok: false, text: typeof e === 'string' ? e : String(e)}); 0");
  if (started != "0") return err("the page could not call " + command + ": " + started);
  std::string answer;
  const bool answered = wait_for([&] {
    // The slot stays empty until the promise settles, and the poll ends once the expression yields
    // something other than "null".
    answer = eval(page, slot + " || null");
    return answer != "null";
  });
  if (!answered) return err("no answer to " + command);
  // Parsing does not throw. Text that is not JSON gives a discarded value, which is not an object,
  // so the call answers as a bad answer.
  Json parsed = Json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed["text"].is_string()) return err("bad answer: " + answer);
  return Answer{parsed["ok"].get<bool>(), parsed["text"].get<std::string>()};
}

// Numbers are written as JSON, which is also valid JS, and chromeBoot is sent only when the
// request sets it.
Answer create_pane(const PaneEnv& env, const CreateRequest& request) {
  std::string args = "{label: " + js_text(request.label) +
                     ", url: " + js_text(env.url(request.path)) +
                     ", x: " + json_write(Json(request.x)) + ", y: " + json_write(Json(request.y)) +
                     ", width: " + json_write(Json(request.width)) +
                     ", height: " + json_write(Json(request.height)) +
                     ", visible: " + (request.visible ? "true" : "false");
  if (request.chrome_boot) args += ", chromeBoot: " + js_text(*request.chrome_boot);
  return invoke(env.host, "pane_webview_window_create", args + "}");
}

Answer control_pane(const PaneEnv& env, const std::string& label, const std::string& action,
                    const std::string& extra_js) {
  std::string args = "{label: " + js_text(label) + ", action: " + js_text(action);
  // extra_js is spliced in as is, so it must be valid object-literal members such as "x: 1".
  if (!extra_js.empty()) args += ", " + extra_js;
  return invoke(env.host, "pane_webview_window_control", args + "}");
}

bool wait_listening(const ws::WebviewRef& page) {
  return wait_for_script(page, "window.__listening === true", "true", 30000);
}

// The result lists the payloads of that event in the order they arrived, or "[]" when the page has
// recorded no events.
std::string heard(const ws::WebviewRef& page, const std::string& event) {
  return eval(page, "JSON.stringify((window.__events || []).filter(e => e.event === " +
                        js_text(event) + ").map(e => e.payload))");
}

bool wait_heard(const ws::WebviewRef& page, const std::string& event,
                const std::string& payloads_json) {
  // eval returns its result as JSON, so the text produced by JSON.stringify comes back quoted. For
  // example, "[null]" is compared as "\"[null]\"".
  const std::string expected = js_text(payloads_json);
  return wait_for([&] { return heard(page, event) == expected; });
}

std::ostream& operator<<(std::ostream& out, const LogicalRect& rect) {
  return out << "(" << rect.x << ", " << rect.y << ", " << rect.width << " x " << rect.height
             << ")";
}

// Physical bounds are divided by the window's scale factor, so a width of 2000 at scale 2 gives
// 1000. Either read failing gives no result.
std::optional<LogicalRect> logical_bounds(const ws::WebviewRef& webview) {
  auto bounds = ws::webview_bounds(webview);
  auto scale = ws::window_scale_factor(ws::WindowRef{webview.app, webview.window_label});
  if (!bounds || !scale) return std::nullopt;
  return LogicalRect{bounds->x / *scale, bounds->y / *scale, bounds->width / *scale,
                     bounds->height / *scale};
}

std::optional<ws::LogicalSize> logical_inner_size(const ws::WindowRef& window) {
  auto size = ws::window_inner_size(window);
  auto scale = ws::window_scale_factor(window);
  if (!size || !scale) return std::nullopt;
  return ws::LogicalSize{size->width / *scale, size->height / *scale};
}

// The old value is saved before it is changed, and nullopt unsets the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A variable that was unset before the scope is unset again, rather than left holding the scoped
// value.
ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace mirevo_web::panes_test
