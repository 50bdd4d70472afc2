// The layout application against real child webviews of window "main".
#include "native_layout/apply.h"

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
using native_layout::apply_pane_layout;
using native_layout::LayoutMetrics;
using native_layout::LayoutMode;
using native_layout::NativeWebviewLayoutManager;
using Op = ws::testing::Operation;

// Returns how many times the operation ran on the webview or window with this label since the last
// reset_operation_counts call.
uint64_t count(Op op, const std::string& label) { return ws::testing::operation_count(op, label); }

// Two panes added straight to window "main", both wished visible, with a content slot.
void add_two_panes(PaneEnv& env, const LayoutMetrics& metrics) {
  for (const char* label : {"pane-a", "pane-b"}) {
    ws::WebviewOptions options;
    options.label = label;
    options.url = ws::WebviewUrl::external("about:blank");
    auto pane = ws::add_child_webview(env.main, options, {0, 0}, {10, 10});
    ASSERT_TRUE(pane) << pane.error();
    ASSERT_TRUE(ws::webview_set_auto_resize(*pane, false));
    // The slot is registered with its visible wish set to true, so the first application both
    // places and shows the pane.
    native_layout::upsert_pane_slot(env.layout(), label, true);
  }
  // The metrics are stored once, after both slots exist, so no application can run between the two
  // slot insertions.
  native_layout::store_layout_metrics(env.layout(), metrics);
}

// Only top_height is set; every other metric keeps its default, which gives a 1200x800 window the
// slot (792,48,408x752).
LayoutMetrics top48() {
  LayoutMetrics metrics;
  metrics.top_height = 48;
  return metrics;
}

// Visible slots come back in snapshot order, and the tests expect the last of them to become the
// active pane.
std::vector<std::string> visible_order(NativeWebviewLayoutManager& manager) {
  std::vector<std::string> labels;
  for (const auto& slot : native_layout::snapshot_layout_state(manager).slots) {
    if (slot.visible) labels.push_back(slot.label);
  }
  return labels;
}

// The new size may not be reported at once, so this polls until the logical inner size matches
// exactly. It returns false if the request fails or the size never arrives.
bool resize_main(const PaneEnv& env, double width, double height) {
  if (!ws::window_set_size(env.main, {width, height})) return false;
  return wait_for([&] {
    auto size = logical_inner_size(env.main);
    return size && size->width == width && size->height == height;
  });
}

PaneTestOptions quiet_native() {
  PaneTestOptions options;
  options.forward_window_events = false;  // only the test applies the layout here
  return options;
}

TEST(PaneLayoutApply, BoundsAndVisibilityChangeOnlyWhenTheyDiffer) {
  run_pane_test(quiet_native(), [](PaneEnv& env) {
    add_two_panes(env, top48());
    // Counters are cleared after setup, so the expectations below count only what
    // apply_pane_layout does.
    ws::testing::reset_operation_counts();
    // The debug variable and the stderr capture both last for this scope, so only this first
    // application's log lines are checked.
    ScopedEnv debug("MIREVO_WEB_PANE_LAYOUT_DEBUG", "1");
    StderrCapture capture;
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    const std::string lines = capture.text();
    // Slot numbers for a 1200x800 window with top_height 48: width 0.34*1200 = 408, x = 1200-408 =
    // 792, height 800-48 = 752.
    EXPECT_NE(lines.find("[panes] 落位 slot=(792.0,48.0,408.0x752.0) 窗口=1200.0x800.0 "
                         "top_height=Some(48.0) mode=Workspace\n"),
              std::string::npos)
        << lines;
    // The host webview main-host always gets the whole window, independent of the slot.
    EXPECT_NE(lines.find("[panes] 句柄 label=main-host bounds=Some((0.0, 0.0, 1200.0, 800.0))\n"),
              std::string::npos)
        << lines;

    const auto order = visible_order(env.layout());
    ASSERT_EQ(order.size(), 2u);
    const std::string& last = order[1];
    const std::string& first = order[0];
    // The active label is taken from the last visible slot in snapshot order.
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).active_label, last);
    for (const char* label : {"main-host", "pane-a", "pane-b"}) {
      EXPECT_EQ(count(Op::WebviewSetBounds, label), 1u) << label;
    }
    // Each pane is shown once; the last visible one again as the active pane, and focused.
    EXPECT_EQ(count(Op::WebviewShow, first), 1u);
    // The last pane's second show comes from making it the active pane, on top of its ordinary
    // show.
    EXPECT_EQ(count(Op::WebviewShow, last), 2u);
    EXPECT_EQ(count(Op::WebviewSetFocus, last), 1u);
    EXPECT_EQ(count(Op::WebviewSetFocus, first), 0u);
    EXPECT_EQ(logical_bounds(env.pane("pane-a")), (LogicalRect{792, 48, 408, 752}));
    EXPECT_EQ(logical_bounds(env.pane("main-host")), (LogicalRect{0, 0, 1200, 800}));

    // Nothing changed: nothing is done.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    // The second application runs with the same window and state, so it sends no bounds and no
    // hide to any webview.
    for (const char* label : {"main-host", "pane-a", "pane-b"}) {
      EXPECT_EQ(count(Op::WebviewSetBounds, label), 1u) << label;
      EXPECT_EQ(count(Op::WebviewHide, label), 0u) << label;
    }
    EXPECT_EQ(count(Op::WebviewShow, last), 2u);
    EXPECT_EQ(count(Op::WebviewSetFocus, last), 1u);

    // Hiding the active pane hides it once, and the other one becomes active.
    native_layout::set_pane_visible(env.layout(), last, false);
    // Only the visibility of the former active pane changed, so this application hides it without
    // moving it again.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_EQ(count(Op::WebviewHide, last), 1u);
    // A hidden pane keeps the bounds it had; hiding sends no new bounds.
    EXPECT_EQ(count(Op::WebviewSetBounds, last), 1u);
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).active_label, first);
    EXPECT_EQ(count(Op::WebviewSetFocus, first), 1u);
    EXPECT_FALSE(*ws::webview_is_visible(env.pane(last)));
    // A repeat application changes nothing: no second hide and no second focus.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_EQ(count(Op::WebviewHide, last), 1u);
    EXPECT_EQ(count(Op::WebviewSetFocus, first), 1u);
  });
}

TEST(PaneLayoutApply, BoundsFollowTheWindowOnlyByHalfAPixelOrMore) {
  run_pane_test(quiet_native(), [](PaneEnv& env) {
    // A fixed left edge: the slot's width follows 0.34 of the window width, nothing else.
    LayoutMetrics metrics = top48();
    // With left_width 700 the slot's x stays at 700 while its width tracks the window, which test
    // 1 showed as 0.34 of the width.
    metrics.left_width = 700;
    add_two_panes(env, metrics);
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    ws::testing::reset_operation_counts();

    // 1201 wide: the host grows by 1, the slot by 0.34 only.
    ASSERT_TRUE(resize_main(env, 1201, 800));
    // Width 1201 gives a slot width of 0.34*1201 = 408.34, only 0.34 away from 408, below half a
    // pixel. The host's width grows by a full pixel, so only the host gets new bounds.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_EQ(count(Op::WebviewSetBounds, "main-host"), 1u);
    EXPECT_EQ(count(Op::WebviewSetBounds, "pane-a"), 0u);
    EXPECT_EQ(count(Op::WebviewSetBounds, "pane-b"), 0u);
    // The host moved, so the active pane is shown and focused again.
    const std::string active = *native_layout::copy_layout_state(env.layout()).active_label;
    EXPECT_EQ(count(Op::WebviewSetFocus, active), 1u);

    // 1203 wide: 0.68 more than the slot stored by the last application.
    ASSERT_TRUE(resize_main(env, 1203, 800));
    // Width 1203 gives 0.34*1203 = 409.02, which is 0.68 away from 408.34. That is at least half a
    // pixel, so both panes get new bounds, read back below as width 409.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_EQ(count(Op::WebviewSetBounds, "main-host"), 2u);
    EXPECT_EQ(count(Op::WebviewSetBounds, "pane-a"), 1u);
    EXPECT_EQ(count(Op::WebviewSetBounds, "pane-b"), 1u);
    EXPECT_EQ(logical_bounds(env.pane("pane-b")), (LogicalRect{700, 48, 409, 752}));
  });
}

TEST(PaneLayoutApply, HostFullscreenHidesThePanesAndBringsTheHostForwardEveryTime) {
  run_pane_test(quiet_native(), [](PaneEnv& env) {
    add_two_panes(env, top48());
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    ws::testing::reset_operation_counts();
    // In host-fullscreen mode each application hides every pane and shows and focuses the host. It
    // does this without checking what was already done, so the counters grow by one each round.
    native_layout::set_layout_mode(env.layout(), LayoutMode::HostFullscreen);
    for (uint64_t round = 1; round <= 2; ++round) {
      ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
      EXPECT_EQ(count(Op::WebviewHide, "pane-a"), round);
      EXPECT_EQ(count(Op::WebviewHide, "pane-b"), round);
      EXPECT_EQ(count(Op::WebviewShow, "main-host"), round);
      EXPECT_EQ(count(Op::WebviewSetFocus, "main-host"), round);
      // No pane is active while the host is fullscreen.
      EXPECT_FALSE(native_layout::copy_layout_state(env.layout()).active_label);
    }
    EXPECT_FALSE(*ws::webview_is_visible(env.pane("pane-a")));
    EXPECT_FALSE(*ws::webview_is_visible(env.pane("pane-b")));

    // Back to the workspace: placed again and shown again.
    native_layout::set_layout_mode(env.layout(), LayoutMode::Workspace);
    // The window size has not changed, yet each pane gets its bounds again on the way back to the
    // workspace.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_EQ(count(Op::WebviewSetBounds, "pane-a"), 1u);
    // The host show count stays at 2, the value from the two fullscreen rounds, so returning to
    // the workspace does not show the host again.
    EXPECT_EQ(count(Op::WebviewShow, "main-host"), 2u);
    EXPECT_TRUE(*ws::webview_is_visible(env.pane("pane-a")));
    EXPECT_TRUE(*ws::webview_is_visible(env.pane("pane-b")));
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).active_label,
              visible_order(env.layout()).back());
  });
}

TEST(PaneLayoutApply, AFailureStoresNothingSoTheNextApplicationActsAgain) {
  run_pane_test(quiet_native(), [](PaneEnv& env) {
    add_two_panes(env, top48());
    ws::testing::reset_operation_counts();
    // Only the next WebviewShow on pane-b fails. Any later show on pane-b goes through as normal.
    ws::testing::fail_next(Op::WebviewShow, "pane-b");
    Status failed = apply_pane_layout(env.layout(), env.app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "injected failure");
    // After the failure, none of the applied state is kept: no host, an unknown slot, no active
    // pane and neither pane marked shown. This includes pane-a, which may have been shown before
    // pane-b failed.
    auto state = native_layout::copy_layout_state(env.layout());
    EXPECT_FALSE(state.applied_host);
    EXPECT_EQ(state.applied_slot, native_layout::AppliedSlot::unknown());
    EXPECT_FALSE(state.active_label);
    EXPECT_FALSE(state.slots["pane-a"].shown);
    EXPECT_FALSE(state.slots["pane-b"].shown);

    // The counts are taken after the failed run, so the checks below see only what the retry does.
    const uint64_t shown_b = count(Op::WebviewShow, "pane-b");
    const uint64_t bounds_host = count(Op::WebviewSetBounds, "main-host");
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    EXPECT_GT(count(Op::WebviewShow, "pane-b"), shown_b);
    // The host gets exactly one more bounds call because the failed run stored no host bounds to
    // compare against.
    EXPECT_EQ(count(Op::WebviewSetBounds, "main-host"), bounds_host + 1);
    EXPECT_TRUE(*ws::webview_is_visible(env.pane("pane-b")));
    state = native_layout::copy_layout_state(env.layout());
    EXPECT_TRUE(state.slots["pane-a"].shown);
    EXPECT_TRUE(state.slots["pane-b"].shown);

    // A failing size query: its text, nothing done.
    ws::testing::fail_next(Op::WindowInnerSize, "main");
    // The window size is queried first, so its failure comes back with the injected text before
    // any webview is touched.
    failed = apply_pane_layout(env.layout(), env.app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "injected failure");
  });
}

TEST(PaneLayoutApply, ASlotWhosePaneIsGoneIsSkipped) {
  run_pane_test(quiet_native(), [](PaneEnv& env) {
    add_two_panes(env, top48());
    // pane-gone has a slot that wishes to be visible but no webview at all. pane-a's webview is
    // closed just below, while its slot stays.
    native_layout::upsert_pane_slot(env.layout(), "pane-gone", true);
    ASSERT_TRUE(ws::webview_close(env.pane("pane-a")));
    // The application still succeeds: slots without a live webview are skipped, not reported as
    // errors.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    auto state = native_layout::copy_layout_state(env.layout());
    EXPECT_FALSE(state.slots["pane-gone"].shown);
    EXPECT_FALSE(state.slots["pane-a"].shown);
    EXPECT_TRUE(state.slots["pane-b"].shown);
    // pane-b is the only pane actually shown, so it becomes active.
    EXPECT_EQ(state.active_label, "pane-b");
  });
}

TEST(PaneLayoutApply, WithoutWindowMainTheHostIsNotFound) {
  PaneTestOptions options = quiet_native();
  // With no window "main" there is no host webview to place, and the application fails with this
  // code.
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    Status missing = apply_pane_layout(env.layout(), env.app);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "PANE_LAYOUT_HOST_NOT_FOUND");
  });
}

TEST(PaneLayoutApply, WithSeparateWindowsNothingIsTouched) {
  PaneTestOptions options = quiet_native();
  options.hosting = Hosting::SeparateWindows;
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    // Also without window "main".
    EXPECT_TRUE(apply_pane_layout(env.layout(), env.app));
    ASSERT_TRUE(open_main(env));
    for (const char* label : {"pane-a", "pane-b"}) {
      CreateRequest request;
      request.label = label;
      ASSERT_EQ(create_pane(env, request), ok("null"));
      native_layout::upsert_pane_slot(env.layout(), label, true);
    }
    native_layout::store_layout_metrics(env.layout(), top48());
    ws::testing::reset_operation_counts();
    // Even with slots and metrics in place, this application neither queries window "main" nor
    // touches any webview, and it records no applied host.
    ASSERT_TRUE(apply_pane_layout(env.layout(), env.app));
    for (Op op : {Op::WindowInnerSize, Op::WindowScaleFactor}) EXPECT_EQ(count(op, "main"), 0u);
    for (const char* label : {"main", "pane-a", "pane-b"}) {
      for (Op op : {Op::WebviewSetBounds, Op::WebviewShow, Op::WebviewHide, Op::WebviewSetFocus}) {
        EXPECT_EQ(count(op, label), 0u) << label;
      }
    }
    EXPECT_FALSE(native_layout::copy_layout_state(env.layout()).applied_host);
  });
}

}  // namespace
}  // namespace mirevo_web::panes_test
