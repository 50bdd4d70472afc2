// The layout commands from the host page, and the host-layout event on window changes.
#include "native_layout/layout_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "native_layout/state.h"
#include "panes_gui/pane_fixture.h"
#include "support/gui_harness.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::panes_test {
namespace {

namespace ws = window_shell;
using mirevo_test::wait_for;
using native_layout::LayoutMode;

// Each command's answer is compared as an Answer, and a command that returns nothing answers ok
// with the text "null".
const Answer kNull = ok("null");

// The state before any report arrives. Metrics never sent stay null, paneRatio, bottomHeight and
// minWidth hold their defaults, and contentSlot is null because nothing has been computed yet.
const char* kDebugStateAtStart =
    R"({"mode":"workspace","metrics":{"topHeight":null,"leftWidth":null,"paneWidth":null,)"
    R"("paneRatio":0.34,"bottomHeight":0,"minWidth":280,"scaleFactor":null},"contentSlot":null,)"
    R"("windowWidth":1200,"windowHeight":800,"nativeEnabled":true,"paneCount":0})";

TEST(PaneLayoutCommands, ModesMetricsAndTheDebugState) {
  run_pane_test({}, [](PaneEnv& env) {
    EXPECT_EQ(invoke(env.host, "pane_layout_debug_state", "{}"), ok(kDebugStateAtStart));
    EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("true"));

    // Mode names must match exactly. A different case, a trailing space or an empty string is each
    // refused with the same code.
    for (const char* mode : {"Workspace", "HOST-FULLSCREEN", "workspace ", ""}) {
      EXPECT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: " + json_write(Json(mode)) + "}"),
                err("PANE_LAYOUT_INVALID_MODE"))
          << mode;
    }
    // Once host-fullscreen is stored, the refused 'Workspace' below must leave it in place, as the
    // copy of the state then shows.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    EXPECT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'Workspace'}"),
              err("PANE_LAYOUT_INVALID_MODE"));
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).mode, LayoutMode::HostFullscreen);

    // A failing application is answered; the mode stays stored.
    ws::testing::fail_next(ws::testing::Operation::WindowScaleFactor, "main");
    // Applying the new mode reads the window's scale factor, and that read is made to fail once.
    // The error reaches the page, yet the state shows the mode was stored before the application
    // failed.
    EXPECT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'workspace'}"),
              err("injected failure"));
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).mode, LayoutMode::Workspace);

    // Refused reports print their line and keep the stored metrics.
    struct Refusal {
      std::string metrics, line;
    };
    // The logged line echoes every field. Fields the report left out appear as None, or with their
    // defaults, such as min_width=280 and bottom_height=0 in the first case.
    const std::vector<Refusal> refusals = {
        {"{topHeight: -1}",
         "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(-1.0) min_width=280 "
         "left_width=None pane_width=None bottom_height=0\n"},
        {"{topHeight: 48, minWidth: 0.99, leftWidth: 3, paneWidth: 2.5, bottomHeight: 0.5}",
         "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(48.0) min_width=0.99 "
         "left_width=Some(3.0) pane_width=Some(2.5) bottom_height=0.5\n"},
    };
    for (const Refusal& refusal : refusals) {
      // Stderr is captured only around the call, and its text is read after the answer. The
      // refusal line must therefore already be written when the page is answered.
      StderrCapture capture;
      Answer answer =
          invoke(env.host, "pane_layout_set_metrics", "{metrics: " + refusal.metrics + "}");
      const std::string written = capture.text();
      EXPECT_EQ(answer, err("PANE_LAYOUT_INVALID_METRICS")) << refusal.metrics;
      EXPECT_NE(written.find(refusal.line), std::string::npos) << written;
    }
    // Both refusals left the stored metrics at their defaults.
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).metrics,
              native_layout::LayoutMetrics{});
    // bottomHeight takes a plain number, not an optional one, so an explicit null is a type error
    // from argument decoding. By contrast, topHeight accepts null in the positional form below.
    EXPECT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {bottomHeight: null}}"),
              err("invalid args `metrics` for command `pane_layout_set_metrics`: invalid type: "
                  "null, expected f64"));

    // The positional form fills topHeight, leftWidth, paneWidth, paneRatio, bottomHeight, minWidth
    // and scaleFactor in that order.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics",
                     "{metrics: [48, null, null, 0.5, 100, 280, 2]}"),
              kNull);
    // With a 1200 x 800 window, a paneRatio of 0.5 gives a 600-wide slot at x = 1200 - 600 = 600.
    // It starts at y = topHeight 48 and has a height of 800 - 48 - 100 = 652.
    EXPECT_EQ(invoke(env.host, "pane_layout_debug_state", "{}"),
              ok(R"({"mode":"workspace","metrics":{"topHeight":48,"leftWidth":null,)"
                 R"("paneWidth":null,"paneRatio":0.5,"bottomHeight":100,"minWidth":280,)"
                 R"("scaleFactor":2},"contentSlot":{"x":600,"y":48,"width":600,"height":652},)"
                 R"("windowWidth":1200,"windowHeight":800,"nativeEnabled":true,"paneCount":0})"));
    // The debug state reads the window's inner size, so one failed read makes the whole command
    // fail.
    ws::testing::fail_next(ws::testing::Operation::WindowInnerSize, "main");
    EXPECT_EQ(invoke(env.host, "pane_layout_debug_state", "{}"), err("injected failure"));

    EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("true"));
    {
      // The mode is the one the application was built in.
      ScopedEnv separate("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "off");
      // Changing the variable at run time changes nothing, because the hosting switch was managed
      // once when the app was built.
      EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("true"));
    }

    // A host command from a window that is not "main".
    for (const char* window : {"Main", "main2", "pane-a"}) {
      // The host check compares the caller's window label with "main" exactly. "Main", "main2" and
      // a pane's window are each refused before any layout work.
      const ws::WindowRef caller{env.app, window};
      EXPECT_EQ(
          native_layout::pane_layout_set_mode(caller, env.app, env.layout(), "workspace").error(),
          "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(native_layout::pane_layout_set_metrics(caller, env.app, env.layout(), {}).error(),
                "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(native_layout::pane_layout_is_native(caller).error(), "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(native_layout::pane_layout_debug_state(caller, env.layout()).error(),
                "PANE_RELAY_NOT_HOST");
    }
  });
}

// With separate windows, layout commands only store what they are given.
TEST(PaneLayoutCommands, WithSeparateWindowsMetricsAreStoredWithoutTouchingAWindow) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("false"));
    // Counts start from zero here, so the checks below see only what these two commands did.
    ws::testing::reset_operation_counts();
    EXPECT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 10}}"), kNull);
    EXPECT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    for (auto op :
         {ws::testing::Operation::WindowInnerSize, ws::testing::Operation::WindowScaleFactor}) {
      EXPECT_EQ(ws::testing::operation_count(op, "main"), 0u);
    }
    // The metrics and mode are stored even though no window was read.
    auto state = native_layout::copy_layout_state(env.layout());
    EXPECT_EQ(state.metrics.top_height, 10);
    EXPECT_EQ(state.mode, LayoutMode::HostFullscreen);
    // The debug state reports what the native layout would compute.
    EXPECT_EQ(invoke(env.host, "pane_layout_debug_state", "{}"),
              ok(R"({"mode":"host-fullscreen","metrics":{"topHeight":10,"leftWidth":null,)"
                 R"("paneWidth":null,"paneRatio":0.34,"bottomHeight":0,"minWidth":280,)"
                 R"("scaleFactor":null},"contentSlot":null,"windowWidth":1200,)"
                 R"("windowHeight":800,"nativeEnabled":false,"paneCount":0})"));
  });
}

// Admission depends on both the page label and its window. A page labelled "main-host" in window
// "aux" passes the access policy but fails the host check.
TEST(PaneLayoutCommands, AHostPageInAnotherWindowIsNotTheHost) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    // The access policy admits the label "main-host"; its window is not "main".
    ws::WindowOptions window;
    window.label = "aux";
    auto aux = ws::build_window(env.app, window);
    ASSERT_TRUE(aux);
    ws::WebviewOptions page;
    page.label = "main-host";
    page.url = ws::WebviewUrl::external(env.url("/aux"));
    auto webview = ws::add_child_webview(*aux, page, {0, 0}, {400, 300});
    ASSERT_TRUE(webview);
    ASSERT_TRUE(wait_listening(*webview));
    for (const char* command : {"pane_layout_is_native", "pane_layout_debug_state",
                                "pane_webview_hide_all", "pane_webview_cleanup"}) {
      EXPECT_EQ(invoke(*webview, command, "{}"), err("PANE_RELAY_NOT_HOST")) << command;
    }
    EXPECT_EQ(invoke(*webview, "pane_layout_set_mode", "{mode: 'workspace'}"),
              err("PANE_RELAY_NOT_HOST"));
    // The host page itself is "main" here.
    EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("false"));
  });
}

// A native resize re-lays the host and panes, then emits pane-host-layout with a null payload.
TEST(PaneHostLayoutEvent, NativeResizeAppliesAndTellsTheHostPage) {
  run_pane_test({}, [](PaneEnv& env) {
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    CreateRequest request;
    request.label = "pane-a";
    ASSERT_EQ(create_pane(env, request), kNull);
    ASSERT_TRUE(ws::window_set_size(env.main, {1000, 700}));
    EXPECT_TRUE(wait_heard(env.host, "pane-host-layout", "[null]"));
    auto host = logical_bounds(env.host);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->width, 1000);
    EXPECT_EQ(host->height, 700);
    auto pane = logical_bounds(env.pane("pane-a"));
    // With the default paneRatio of 0.34, a 1000-wide window gives a pane width of 340.
    EXPECT_EQ(pane->x, 660);  // 1000 - 340
    // The height is 700 minus the 48 reported as topHeight, with bottomHeight at 0.
    EXPECT_EQ(pane->height, 652);

    // A move changes nothing natively.
    const int moves = env.main_moves->load();
    ASSERT_TRUE(ws::window_set_position(env.main, {30, 40}));
    // The handler counts a move only after reacting to it. A raised count therefore means the move
    // has been fully handled.
    ASSERT_TRUE(wait_for([&] { return env.main_moves->load() > moves; }));
    // Anything the move emitted reaches the page before this script runs.
    EXPECT_EQ(heard(env.host, "pane-host-layout"), json_write(Json("[null]")));

    // The host page hears of a resize even when the layout could not be applied.
    ws::testing::fail_next(ws::testing::Operation::WebviewSetBounds, "main-host");
    // The host's set-bounds call fails once during this resize. The event is still sent, and the
    // host keeps its earlier width of 1000.
    ASSERT_TRUE(ws::window_set_size(env.main, {900, 650}));
    EXPECT_TRUE(wait_heard(env.host, "pane-host-layout", "[null,null]"));
    EXPECT_EQ(logical_bounds(env.host)->width, 1000);

    // A scale change is handled like a resize: applied (nothing was stored, so the host is
    // placed now), then announced.
    ASSERT_TRUE(ws::run_on_main_thread(env.app, [app = env.app] {
      native_layout::on_main_window_event(app, ws::WindowEventKind::ScaleFactorChanged);
    }));
    EXPECT_TRUE(wait_heard(env.host, "pane-host-layout", "[null,null,null]"));
    // Now the layout does apply, so the host takes the 900 width left over from the failed resize.
    EXPECT_EQ(logical_bounds(env.host)->width, 900);
  });
}

// Without native layout, a move emits pane-host-layout just as a resize does.
TEST(PaneHostLayoutEvent, SeparateWindowsHearOfMovesAndResizes) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    ASSERT_TRUE(ws::window_set_position(env.main, {30, 40}));
    EXPECT_TRUE(wait_heard(env.host, "pane-host-layout", "[null]"));
    ASSERT_TRUE(ws::window_set_size(env.main, {900, 600}));
    EXPECT_TRUE(wait_heard(env.host, "pane-host-layout", "[null,null]"));
    // Nothing was laid out natively.
    EXPECT_FALSE(native_layout::copy_layout_state(env.layout()).applied_host);
  });
}

}  // namespace
}  // namespace mirevo_web::panes_test
