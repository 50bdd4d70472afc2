// Diagnostic line texts, the metrics acceptance rule, the debug report and the layout command
// bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "native_layout/command_bodies.h"
#include "native_layout/debug_state.h"
#include "native_layout/diagnostics.h"
#include "native_layout/testing.h"
#include "pane_common/switches.h"

namespace mirevo_web::native_layout {
namespace {

using pane_common::native_child_webviews_enabled;
using pane_common::pane_layout_debug_enabled;

// Non-finite values used to show that the metrics check refuses them and that the JSON report
// writes them as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// At 1200x800 with a top height of 48, the workspace slot is 0.34 × 1200 = 408 wide, placed at x =
// 1200 − 408 = 792 and 800 − 48 = 752 tall. The line prints every number with exactly one decimal,
// so 752.26 becomes 752.3 and 0.06 becomes 0.1. The value 0.34 × 1200 is 408.00000000000006 in
// double arithmetic and becomes 408.0.
TEST(DiagnosticLines, SlotLineExample) {
  // The braced 48 sets the first metrics field, the top height, and the other fields keep their
  // defaults.
  LayoutGeometry geometry = compute_pane_layout(LayoutMode::Workspace, {48}, 1200, 800);
  ASSERT_TRUE(geometry.content_slot);
  EXPECT_EQ(layout_slot_line(*geometry.content_slot, 1200, 800, 48, LayoutMode::Workspace),
            "[panes] 落位 slot=(792.0,48.0,408.0x752.0) 窗口=1200.0x800.0 top_height=Some(48.0) "
            "mode=Workspace");
  // The slot is passed in directly, so it need not match the window size given beside it.
  EXPECT_EQ(
      layout_slot_line({10, 48, 0.34 * 1200, 752.26}, 1199.52, 0.06, 48.5, LayoutMode::Workspace),
      "[panes] 落位 slot=(10.0,48.0,408.0x752.3) 窗口=1199.5x0.1 top_height=Some(48.5) "
      "mode=Workspace");
}

// An absent top height prints as None and a present one as Some with one decimal. A large value
// such as 1e6 is written in fixed notation, not in exponent form.
TEST(DiagnosticLines, NoSlotLine) {
  EXPECT_EQ(layout_no_slot_line(1200, 800, std::nullopt, LayoutMode::Workspace),
            "[panes] 无内容槽（几何未知或全屏）窗口=1200.0x800.0 top_height=None mode=Workspace");
  EXPECT_EQ(layout_no_slot_line(0.5, 1e6, 48, LayoutMode::HostFullscreen),
            "[panes] 无内容槽（几何未知或全屏）窗口=0.5x1000000.0 top_height=Some(48.0) "
            "mode=HostFullscreen");
}

// Unlike the slot line, bounds use the shortest round-trip form with a trailing .0 on whole
// numbers, so 0.34 × 1200 shows all its digits. Absent bounds print None.
TEST(DiagnosticLines, WebviewLine) {
  EXPECT_EQ(layout_webview_line("pane-a", LayoutRect{0, 48, 1200, 752.5}),
            "[panes] 句柄 label=pane-a bounds=Some((0.0, 48.0, 1200.0, 752.5))");
  EXPECT_EQ(layout_webview_line("main-host", LayoutRect{792, 48, 0.34 * 1200, 1}),
            "[panes] 句柄 label=main-host bounds=Some((792.0, 48.0, 408.00000000000006, 1.0))");
  EXPECT_EQ(layout_webview_line("pane-b", std::nullopt), "[panes] 句柄 label=pane-b bounds=None");
}

// Every component is divided by the scale, so 100 / 2 = 50. A tiny scale of 0.001 is not clamped,
// so 1 becomes 1000.
TEST(DiagnosticLines, ToLogicalUsesTheReportedScale) {
  EXPECT_EQ(to_logical({100, 50, 300, 200}, 2), (LayoutRect{50, 25, 150, 100}));
  EXPECT_EQ(to_logical({1, 1, 1, 1}, 0.001), (LayoutRect{1000, 1000, 1000, 1000}));
}

// Only the top height and the minimum width decide. The top may be absent, or finite and not below
// zero (−0.0 counts as zero), and the minimum width must be finite and at least 1. For example,
// {0.0, 1} sits on both lower bounds and passes, while {48, 0.99} and {none, 0} fail on the width.
TEST(MetricsAcceptable, Rules) {
  struct Case {
    std::optional<double> top;
    double min_width;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, 280, true}, {48, 280, true},   {0.0, 1, true},     {-0.0, 280, true},
      {-0.5, 280, false},        {-1, 280, false},  {kNaN, 280, false}, {kInf, 280, false},
      {48, 0.99, false},         {48, kNaN, false}, {48, kInf, false},  {std::nullopt, 0, false},
      {48, -kInf, false},
  };
  for (const Case& c : cases) {
    LayoutMetrics metrics;
    metrics.top_height = c.top;
    metrics.min_width = c.min_width;
    EXPECT_EQ(metrics_acceptable(metrics), c.accepted)
        << (c.top ? std::to_string(*c.top) : "none") << " " << c.min_width;
  }
  // Every other field holds a non-finite or negative value, yet the metrics still pass, so those
  // fields are not part of the check.
  LayoutMetrics others;
  others.top_height = 48;
  others.left_width = -kInf;
  others.pane_width = kNaN;
  others.pane_ratio = -3;
  others.bottom_height = kNaN;
  others.scale_factor = kInf;
  EXPECT_TRUE(metrics_acceptable(others));
}

// In this line the top height keeps Some with a decimal, while min_width and bottom_height use the
// shortest form without .0 (280, 0, 12.5). The defaults shown are a minimum width of 280, a bottom
// of 0 and no left or pane width.
TEST(RefusedMetricsLine, Texts) {
  LayoutMetrics metrics;
  metrics.top_height = -1;
  EXPECT_EQ(refused_metrics_line(metrics),
            "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(-1.0) "
            "min_width=280 left_width=None pane_width=None bottom_height=0");
  metrics.top_height = 48;
  metrics.min_width = 0.5;
  metrics.left_width = 10;
  metrics.pane_width = 300.25;
  metrics.bottom_height = 12.5;
  EXPECT_EQ(refused_metrics_line(metrics),
            "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(48.0) "
            "min_width=0.5 left_width=Some(10.0) pane_width=Some(300.25) bottom_height=12.5");
}

// A fresh state is in workspace mode with no top height, so no slot can be computed and
// contentSlot is null. Whole numbers such as 0.0 and 280.0 keep a decimal, while paneCount is
// written as an integer.
TEST(LayoutDebugState, AtStartFor1200x800) {
  NativeLayoutState start;
  auto geometry = compute_pane_layout(start.mode, start.metrics, 1200, 800);
  EXPECT_EQ(
      layout_debug_state_text(start.mode, start.metrics, geometry.content_slot, 1200, 800, true, 0),
      R"({"mode":"workspace","metrics":{"topHeight":null,"leftWidth":null,"paneWidth":null,)"
      R"("paneRatio":0.34,"bottomHeight":0.0,"minWidth":280.0,"scaleFactor":null},)"
      R"("contentSlot":null,"windowWidth":1200.0,"windowHeight":800.0,"nativeEnabled":true,)"
      R"("paneCount":0})");
}

// NaN and infinity, in the metrics as well as in the window size, are written as null. The slot
// passed in is reported as given even though the mode is host-fullscreen.
TEST(LayoutDebugState, SlotAndNonFiniteNumbers) {
  LayoutMetrics metrics;
  metrics.top_height = 48;
  metrics.left_width = kNaN;
  metrics.pane_width = kInf;
  metrics.scale_factor = 1.5;
  OrderedJson state =
      layout_debug_state_json(LayoutMode::HostFullscreen, metrics,
                              LayoutRect{792, 48, 0.34 * 1200, 752}, kNaN, 0.5, false, 3);
  EXPECT_EQ(state.dump(),
            R"({"mode":"host-fullscreen","metrics":{"topHeight":48.0,"leftWidth":null,)"
            R"("paneWidth":null,"paneRatio":0.34,"bottomHeight":0.0,"minWidth":280.0,)"
            R"("scaleFactor":1.5},"contentSlot":{"x":792.0,"y":48.0,"width":408.00000000000006,)"
            R"("height":752.0},"windowWidth":null,"windowHeight":0.5,"nativeEnabled":false,)"
            R"("paneCount":3})");
}

// Switches --------------------------------------------------------------------------------------

TEST(Switches, NativeChildWebviews) {
  // This switch is on when the variable is unset and stays on for any text that is not a
  // recognised off word. Only lowercase 0, no, off and false turn it off, after trimming
  // surrounding whitespace, which here includes newline, tab and non-breaking space. Capitalised
  // forms, the empty string and a byte that is not valid UTF-8 leave it on.
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  EXPECT_TRUE(native_child_webviews_enabled());
  for (const char* on : {"", "1", "yes", "FALSE", "Off", "No", "disabled", "true"}) {
    setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", on, 1);
    EXPECT_TRUE(native_child_webviews_enabled()) << on;
  }
  for (const char* off : {"0", "no", " off ", "off\n", "false", "\t0", "\u00a0off\u00a0"}) {
    setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", off, 1);
    EXPECT_FALSE(native_child_webviews_enabled()) << off;
  }
  setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "\xff", 1);
  EXPECT_TRUE(native_child_webviews_enabled());
  // The environment is shared by the whole test process, so the variable is removed to keep later
  // tests at the default.
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

// The debug switch works the other way: it is off when unset and on only for lowercase true, 1,
// yes or on after trimming. Capital letters, other numbers, the empty string and an invalid byte
// all leave it off.
TEST(Switches, PaneLayoutDebug) {
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
  EXPECT_FALSE(pane_layout_debug_enabled());
  for (const char* on : {"true", " 1 ", "yes", "on"}) {
    setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", on, 1);
    EXPECT_TRUE(pane_layout_debug_enabled()) << on;
  }
  for (const char* off : {"TRUE", "On", "YES", "2", "", "\xff"}) {
    setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", off, 1);
    EXPECT_FALSE(pane_layout_debug_enabled()) << off;
  }
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
}

// Command bodies ---------------------------------------------------------------------------------

TEST(LayoutCommands, NotHostIsRefusedFirst) {
  // Labels that differ from main by case, suffix or prefix, and the empty label, are each refused
  // with PANE_RELAY_NOT_HOST before any other work. The bogus mode text is not checked, the
  // invalid metrics print nothing, apply never runs and the window is never read.
  NativeWebviewLayoutManager manager;
  int applied = 0;
  auto apply = [&] {
    ++applied;
    return Status{};
  };
  for (const char* label : {"Main", "main2", "main-host", "pane-a", ""}) {
    Status mode = pane_layout_set_mode(label, manager, "bogus", apply);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error(), "PANE_RELAY_NOT_HOST");
    LayoutMetrics bad;
    bad.top_height = -1;
    // Stderr is captured to show that the refusal line for invalid metrics is not printed for a
    // caller that is not the host.
    testing::internal::CaptureStderr();
    Status metrics = pane_layout_set_metrics(label, manager, bad, apply);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error(), "PANE_RELAY_NOT_HOST");
    auto native = pane_layout_is_native(label, true);
    ASSERT_FALSE(native);
    EXPECT_EQ(native.error(), "PANE_RELAY_NOT_HOST");
    // The reader fails the test if it is called, so the host check has to come before the window
    // size is read.
    auto state = pane_layout_debug_state(label, manager, true, [] {
      ADD_FAILURE() << "window read before the host check";
      return Result<WindowReading>(WindowReading{});
    });
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "PANE_RELAY_NOT_HOST");
  }
  EXPECT_EQ(applied, 0);
}

// Mode text must match exactly in lowercase. Wrong case, a trailing space or the empty string is
// refused with PANE_LAYOUT_INVALID_MODE, which leaves the mode unchanged and apply uncalled.
TEST(LayoutCommands, SetModeTextsAndApplyFailure) {
  NativeWebviewLayoutManager manager;
  int applied = 0;
  auto ok = [&] {
    ++applied;
    return Status{};
  };
  for (const char* text : {"Workspace", "HOST-FULLSCREEN", "workspace ", ""}) {
    Status result = pane_layout_set_mode("main", manager, text, ok);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "PANE_LAYOUT_INVALID_MODE");
  }
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(copy_layout_state(manager).mode, LayoutMode::Workspace);
  ASSERT_TRUE(pane_layout_set_mode("main", manager, "host-fullscreen", ok));
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(copy_layout_state(manager).mode, LayoutMode::HostFullscreen);
  // The mode ends as Workspace after apply fails, so the new mode is stored before apply runs and
  // a failure does not roll it back. The apply error text is returned unchanged.
  Status failed = pane_layout_set_mode(
      "main", manager, "workspace", [] { return Status(unexpected(std::string("shell down"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "shell down");
  EXPECT_EQ(copy_layout_state(manager).mode, LayoutMode::Workspace);
}

// Refused metrics print the refused line plus a newline to stderr and return
// PANE_LAYOUT_INVALID_METRICS. Apply is skipped and the stored metrics stay at their defaults.
TEST(LayoutCommands, SetMetricsRefusesAndPrints) {
  NativeWebviewLayoutManager manager;
  int applied = 0;
  auto ok = [&] {
    ++applied;
    return Status{};
  };
  LayoutMetrics bad;
  bad.top_height = -1;
  testing::internal::CaptureStderr();
  Status result = pane_layout_set_metrics("main", manager, bad, ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(-1.0) "
            "min_width=280 left_width=None pane_width=None bottom_height=0\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "PANE_LAYOUT_INVALID_METRICS");
  LayoutMetrics narrow;
  narrow.min_width = 0.99;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pane_layout_set_metrics("main", manager, narrow, ok));
  // The second refusal's output is read only to end the capture.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(copy_layout_state(manager).metrics, LayoutMetrics{});

  // A top height of −0.0 is accepted, so these metrics get stored and apply runs.
  LayoutMetrics good;
  good.top_height = -0.0;
  {
    // The state is seeded under the manager's own mutex, with a slot of none and a small host
    // rectangle, to see which applied values storing metrics touches.
    std::lock_guard lock(manager.mutex);
    manager.state.applied_slot = AppliedSlot::none();
    manager.state.applied_host = LayoutRect{0, 0, 5, 5};
  }
  Status failed = pane_layout_set_metrics("main", manager, good, [] {
    return Status(unexpected(std::string("PANE_LAYOUT_HOST_NOT_FOUND")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "PANE_LAYOUT_HOST_NOT_FOUND");
  // Even though apply failed, the metrics are stored and the applied slot is reset to unknown, so
  // the pane will be placed again later. The applied host is left as it was.
  NativeLayoutState state = copy_layout_state(manager);
  EXPECT_EQ(state.metrics, good);
  EXPECT_EQ(state.applied_slot, AppliedSlot::unknown());
  EXPECT_EQ(state.applied_host, (LayoutRect{0, 0, 5, 5}));
}

// For the host label the answer is simply the flag passed in.
TEST(LayoutCommands, IsNativeAnswersTheHostingMode) {
  EXPECT_EQ(pane_layout_is_native("main", false).value(), false);
  EXPECT_EQ(pane_layout_is_native("main", true).value(), true);
}

// The reading callback supplies the physical window size and scale. At scale 1 the report matches
// the fresh-state report built directly from the state.
TEST(LayoutCommands, DebugStateAtStartAndReadFailure) {
  NativeWebviewLayoutManager manager;
  auto state = pane_layout_debug_state("main", manager, true, [] {
    return Result<WindowReading>(WindowReading{1200, 800, 1});
  });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dump(),
            R"({"mode":"workspace","metrics":{"topHeight":null,"leftWidth":null,"paneWidth":null,)"
            R"("paneRatio":0.34,"bottomHeight":0.0,"minWidth":280.0,"scaleFactor":null},)"
            R"("contentSlot":null,"windowWidth":1200.0,"windowHeight":800.0,"nativeEnabled":true,)"
            R"("paneCount":0})");

  upsert_pane_slot(manager, "pane-a", true);
  store_layout_metrics(manager, LayoutMetrics{48});
  // A physical 2400x1600 at scale 2 yields the same slot as 1200x800, so the reading is divided by
  // its scale before the slot is computed. nativeEnabled echoes the flag and paneCount counts the
  // stored slots.
  state = pane_layout_debug_state("main", manager, false, [] {
    return Result<WindowReading>(WindowReading{2400, 1600, 2});
  });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["contentSlot"].dump(), R"({"x":792.0,"y":48.0,"width":408.0,"height":752.0})");
  EXPECT_EQ((*state)["nativeEnabled"], false);
  EXPECT_EQ((*state)["paneCount"], 1);

  // A failed reading is returned with its own error text.
  auto failed = pane_layout_debug_state("main", manager, true, [] {
    return Result<WindowReading>(unexpected(std::string("no size")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no size");
}

}  // namespace
}  // namespace mirevo_web::native_layout
