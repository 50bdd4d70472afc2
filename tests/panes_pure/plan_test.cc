/*
 * Tests that turn stored pane layout state into a list of window operations and apply them.
 * FakeWindow wraps a real layout manager and a list of webview labels, records each bounds, show,
 * hide and focus request as text, and fails any request named in its failing set. Each test then
 * compares the recorded calls with an expected sequence. Other tests build a LayoutSnapshot by
 * hand and inspect the plan from plan_pane_layout, or commit a plan after the state has moved on.
 * Together they pin down when a change is skipped, which failures abort an application and what
 * state is kept afterwards.
 */
#include "native_layout/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "native_layout/state.h"
#include "native_layout/testing.h"

namespace mirevo_web::native_layout {

// format_shortest keeps the recorded calls compact, such as 792,48,408,752 or 801.5, so expected
// strings can be written by hand.
static std::string rect_text(const LayoutRect& r) {
  return format_shortest(r.x) + "," + format_shortest(r.y) + "," + format_shortest(r.width) + "," +
         format_shortest(r.height);
}

// A failing expectation names the operation, not its bytes.
static void PrintTo(LayoutOpKind kind, std::ostream* out) {
  // The output after the switch covers any value that is not one of the listed kinds.
  switch (kind) {
    case LayoutOpKind::SetBounds:
      *out << "SetBounds";
      return;
    case LayoutOpKind::Show:
      *out << "Show";
      return;
    case LayoutOpKind::Hide:
      *out << "Hide";
      return;
    case LayoutOpKind::Focus:
      *out << "Focus";
      return;
    case LayoutOpKind::Diagnostics:
      *out << "Diagnostics";
      return;
  }
  *out << "LayoutOpKind " << static_cast<int>(kind);
}

// Prints the webview index, label and bounds, and marks ops whose failure does not fail the
// application.
static void PrintTo(const LayoutOp& op, std::ostream* out) {
  PrintTo(op.kind, out);
  *out << " #" << op.webview << " " << op.label << " " << rect_text(op.bounds);
  if (!op.failure_fatal) *out << " (a failure is ignored)";
}

namespace {

// A window "main" with child webviews, whose operations are recorded and can be made to fail.
struct FakeWindow {
  // The manager under test, shared by every lambda that runner() builds.
  NativeWebviewLayoutManager manager;
  // Webview labels by index. The runner's index arguments point into this list, which by default
  // holds only the host.
  std::vector<std::string> webviews{"main-host"};
  // Every call made during the latest apply, in order.
  std::vector<std::string> calls;
  // Exact call texts that return an error instead of succeeding.
  std::set<std::string> failing;

  // The call is recorded before the failure check, so a failed call still appears in calls.
  Status record(std::string call) {
    calls.push_back(call);
    if (failing.count(call)) return unexpected("failed: " + call);
    return {};
  }

  LayoutOpRunner runner() {
    LayoutOpRunner ops;
    // at() throws if a plan index points past the list, which turns a bad index into a test error.
    ops.set_bounds = [this](size_t i, const LayoutRect& r) {
      return record("bounds " + webviews.at(i) + " " + rect_text(r));
    };
    ops.show = [this](size_t i) { return record("show " + webviews.at(i)); };
    ops.hide = [this](size_t i) { return record("hide " + webviews.at(i)); };
    ops.focus = [this](size_t i) { return record("focus " + webviews.at(i)); };
    // Only index 0 reports bounds, and the diagnostic lines print them. Every other webview
    // reports none.
    ops.logical_bounds = [](size_t i) -> std::optional<LayoutRect> {
      if (i == 0) return LayoutRect{0, 0, 1200, 800};
      return std::nullopt;
    };
    return ops;
  }

  // Clearing calls first leaves only the latest application's calls to check. The defaults are a
  // 1200x800 window at scale 1.
  Status apply(uint32_t width = 1200, uint32_t height = 800, double scale = 1) {
    calls.clear();
    // The label list is read through a lambda, so changes to webviews made between applications
    // are seen.
    return apply_pane_layout_with(
        manager, width, height, scale, [this] { return webviews; }, runner());
  }

  NativeLayoutState state() { return copy_layout_state(manager); }

  // Slot labels in the manager's iteration order.
  std::vector<std::string> order() {
    std::vector<std::string> labels;
    // Tests use this order rather than insertion order, because the manager's iteration order
    // decides which pane is placed first and which one ends up active.
    for (const auto& slot : snapshot_layout_state(manager).slots) labels.push_back(slot.label);
    return labels;
  }
};

// With only a top height of 48, a 1200x800 window gives the slot 792,48,408,752.
LayoutMetrics top48() {
  LayoutMetrics metrics;
  metrics.top_height = 48;
  return metrics;
}

using Calls = std::vector<std::string>;

// The host is sized to the whole window, and the pane is placed and shown. As the last visible
// slot it becomes active, so it is shown a second time and focused. Its PaneSlot afterwards
// records it as shown.
TEST(ApplyPaneLayout, FirstApplicationPlacesShowsAndFocuses) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,800", "bounds pane-a 792,48,408,752",
                                 "show pane-a", "show pane-a", "focus pane-a"}));
  NativeLayoutState state = window.state();
  EXPECT_EQ(state.applied_host, (LayoutRect{0, 0, 1200, 800}));
  EXPECT_EQ(state.applied_slot, AppliedSlot::placed({792, 48, 408, 752}));
  EXPECT_EQ(state.active_label, "pane-a");
  EXPECT_EQ(state.slots.at("pane-a"), (PaneSlot{true, true}));
}

// Once the host, slot, shown states and active pane all match what was applied, the second
// application makes no call.
TEST(ApplyPaneLayout, SecondApplicationWithNothingChangedDoesNothing) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a", "pane-b"};
  upsert_pane_slot(window.manager, "pane-a", true);
  upsert_pane_slot(window.manager, "pane-b", false);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, Calls{});
  // The plan itself is empty: not even a diagnostics step.
  LayoutPlan plan = plan_pane_layout(window.state(), 1200, 800, window.webviews);
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_FALSE(plan.host_changed);
  EXPECT_FALSE(plan.slot_changed);
}

TEST(ApplyPaneLayout, ChangeBelowHalfPixelSetsNoBounds) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply(1200, 800, 1));
  // 1200 / 1.0004 = 1199.52...: every value moves by less than 0.5.
  ASSERT_TRUE(window.apply(1200, 800, 1.0004));
  EXPECT_EQ(window.calls, Calls{});
  // The new unrounded size is still stored as the applied host, so later changes are measured from
  // it.
  EXPECT_EQ(window.state().applied_host, (LayoutRect{0, 0, 1200 / 1.0004, 800 / 1.0004}));
}

// A bottom height of 10000 squeezes the slot to the minimum height of 1. The slot therefore stays
// 10,48,300,1 while only the window height changes.
TEST(ApplyPaneLayout, HalfPixelOrMoreSetsHostBoundsAndRefocusesActive) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  // A slot that does not depend on the window height: fixed left and width, and a bottom that
  // eats everything below the top.
  LayoutMetrics metrics = top48();
  metrics.left_width = 10;
  metrics.pane_width = 300;
  metrics.bottom_height = 10000;
  store_layout_metrics(window.manager, metrics);
  ASSERT_TRUE(window.apply(1200, 800));
  EXPECT_EQ(window.state().applied_slot, AppliedSlot::placed({10, 48, 300, 1}));
  // Only the host moved, so the pane gets no bounds, but the active pane is shown and focused
  // again.
  ASSERT_TRUE(window.apply(1200, 801));
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,801", "show pane-a", "focus pane-a"}));
  // Exactly 0.5 counts as a change.
  ASSERT_TRUE(window.apply(2400, 1603, 2));
  // 2400x1603 at scale 2 is 1200x801.5, exactly 0.5 above the stored 801.
  EXPECT_EQ(window.calls,
            (Calls{"bounds main-host 0,0,1200,801.5", "show pane-a", "focus pane-a"}));
}

// Host-fullscreen shows and focuses the host first, then hides every slot in the manager's order.
TEST(ApplyPaneLayout, HostFullscreenHidesPanesAndBringsHostForwardEveryTime) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a", "pane-b"};
  upsert_pane_slot(window.manager, "pane-a", true);
  upsert_pane_slot(window.manager, "pane-b", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  // The order is captured while in workspace mode and reused to build the expected calls.
  const auto order = window.order();

  set_layout_mode(window.manager, LayoutMode::HostFullscreen);
  Calls expected{"show main-host", "focus main-host"};
  for (const auto& label : order) expected.push_back("hide " + label);
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, expected);
  // Fullscreen clears the active pane and records the slot as none. Every pane is marked as not
  // shown while it stays visible.
  NativeLayoutState state = window.state();
  EXPECT_EQ(state.active_label, std::nullopt);
  EXPECT_EQ(state.applied_slot, AppliedSlot::none());
  EXPECT_EQ(state.slots.at("pane-a"), (PaneSlot{true, false}));
  EXPECT_EQ(state.slots.at("pane-b"), (PaneSlot{true, false}));

  // Unlike workspace mode, fullscreen repeats the same calls at every application.
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, expected);

  // Back to workspace: re-placed (the applied slot was none), shown, and the last one focused.
  set_layout_mode(window.manager, LayoutMode::Workspace);
  ASSERT_TRUE(window.apply());
  // Each pane gets bounds and a show in order. Then the last one gets its extra show and a focus
  // as the new active pane.
  Calls back;
  for (const auto& label : order) {
    back.push_back("bounds " + label + " 792,48,408,752");
    back.push_back("show " + label);
  }
  back.push_back("show " + order.back());
  back.push_back("focus " + order.back());
  EXPECT_EQ(window.calls, back);
  EXPECT_EQ(window.state().active_label, order.back());
}

// Hide failures in fullscreen do not fail the application, and the pane is still recorded as not
// shown.
TEST(ApplyPaneLayout, HostFullscreenHideFailuresAreIgnored) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  set_layout_mode(window.manager, LayoutMode::HostFullscreen);
  window.failing = {"hide pane-a"};
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.state().slots.at("pane-a"), (PaneSlot{true, false}));
}

// A failing show or focus of the host fails the application and commits nothing, so the slot and
// active pane from the workspace application remain.
TEST(ApplyPaneLayout, HostFullscreenHostFailureFailsAndStoresNothing) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  set_layout_mode(window.manager, LayoutMode::HostFullscreen);
  for (const char* failing : {"show main-host", "focus main-host"}) {
    window.failing = {failing};
    Status result = window.apply();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("failed: ") + failing);
    NativeLayoutState state = window.state();
    EXPECT_EQ(state.applied_slot, AppliedSlot::placed({792, 48, 408, 752}));
    EXPECT_EQ(state.active_label, "pane-a");
  }
}

// Without a top height there is no content slot. The host is still sized, but a visible pane is
// hidden, the slot is recorded as none and no pane is active.
TEST(ApplyPaneLayout, NoContentSlotHidesVisiblePanesUntilTopHeightComes) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,800", "hide pane-a"}));
  NativeLayoutState state = window.state();
  EXPECT_EQ(state.slots.at("pane-a"), (PaneSlot{true, false}));
  EXPECT_EQ(state.applied_slot, AppliedSlot::none());
  EXPECT_EQ(state.active_label, std::nullopt);

  // Hidden again at every application.
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"hide pane-a"}));

  // Once a top height is stored, the pane is placed and shown, then shown again and focused as the
  // active pane. The host is unchanged, so it gets no bounds.
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls,
            (Calls{"bounds pane-a 792,48,408,752", "show pane-a", "show pane-a", "focus pane-a"}));
}

// A pane added as not visible is placed but never shown.
TEST(ApplyPaneLayout, SetPaneVisibleFalseHidesEvenWhenAlreadyHidden) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", false);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,800", "bounds pane-a 792,48,408,752"}));
  // When asked for hidden, set_pane_visible records the pane as shown. The next application
  // therefore issues a hide even though the pane was never shown.
  set_pane_visible(window.manager, "pane-a", false);
  EXPECT_EQ(window.state().slots.at("pane-a"), (PaneSlot{false, true}));
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"hide pane-a"}));
  EXPECT_EQ(window.state().slots.at("pane-a"), (PaneSlot{false, false}));
}

// A failed hide of a placed pane fails the application. The pane keeps its pending-hide record and
// stays the active label, so the hide is tried again at the next application.
TEST(ApplyPaneLayout, HideOfPlacedPaneFailureFails) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  set_pane_visible(window.manager, "pane-a", false);
  window.failing = {"hide pane-a"};
  EXPECT_FALSE(window.apply());
  EXPECT_EQ(window.state().slots.at("pane-a"), (PaneSlot{false, true}));
  EXPECT_EQ(window.state().active_label, "pane-a");
}

// The active pane is the last visible slot in the snapshot's slot order, not in webview order. Op
// indexes refer to positions in the webview list.
TEST(PlanPaneLayout, LastVisibleSlotInOrderBecomesActive) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  snapshot.applied_host = LayoutRect{0, 0, 1200, 800};
  snapshot.applied_slot = AppliedSlot::placed({792, 48, 408, 752});
  snapshot.active_label = "pane-b";
  snapshot.slots = {{"pane-a", true, true}, {"pane-b", true, true}, {"pane-c", false, false}};
  std::vector<std::string> webviews{"main-host", "pane-c", "pane-b", "pane-a"};

  // Already active and nothing newly shown: nothing to do.
  LayoutPlan plan = plan_pane_layout(snapshot, 1200, 800, webviews);
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_EQ(plan.active_label, "pane-b");

  // Reordering the slots makes pane-a the last visible one, so it is shown and focused at webview
  // index 3. Both steps are marked as failures to ignore.
  snapshot.slots = {{"pane-b", true, true}, {"pane-a", true, true}, {"pane-c", false, false}};
  plan = plan_pane_layout(snapshot, 1200, 800, webviews);
  EXPECT_EQ(plan.active_label, "pane-a");
  ASSERT_EQ(plan.ops.size(), 2u);
  EXPECT_EQ(plan.ops[0], (LayoutOp{LayoutOpKind::Show, 3, "pane-a", {}, false}));
  EXPECT_EQ(plan.ops[1], (LayoutOp{LayoutOpKind::Focus, 3, "pane-a", {}, false}));
  // shown_updates lists every slot in slot order with its shown state after the plan, including
  // the invisible pane-c as false.
  EXPECT_EQ(plan.shown_updates, (std::vector<std::pair<std::string, bool>>{
                                    {"pane-b", true}, {"pane-a", true}, {"pane-c", false}}));
}

// pane-a is visible but not yet shown, so its show is a step whose failure counts. That newly
// shown pane makes the already active pane-b be shown and focused again, with both steps marked as
// failures to ignore.
TEST(PlanPaneLayout, NewlyShownPaneRefocusesEvenWhenAlreadyActive) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  snapshot.applied_host = LayoutRect{0, 0, 1200, 800};
  snapshot.applied_slot = AppliedSlot::placed({792, 48, 408, 752});
  snapshot.active_label = "pane-b";
  snapshot.slots = {{"pane-a", true, false}, {"pane-b", true, true}};
  LayoutPlan plan = plan_pane_layout(snapshot, 1200, 800, {"main-host", "pane-a", "pane-b"});
  ASSERT_EQ(plan.ops.size(), 3u);
  EXPECT_EQ(plan.ops[0], (LayoutOp{LayoutOpKind::Show, 1, "pane-a", {}, true}));
  EXPECT_EQ(plan.ops[1], (LayoutOp{LayoutOpKind::Show, 2, "pane-b", {}, false}));
  EXPECT_EQ(plan.ops[2], (LayoutOp{LayoutOpKind::Focus, 2, "pane-b", {}, false}));
}

// A slot whose label has no webview produces no op and no shown update, and it cannot become
// active. The plan still sets the host bounds, since nothing was applied before, and ends with a
// diagnostics step.
TEST(PlanPaneLayout, SlotWithoutWebviewIsSkipped) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  snapshot.slots = {{"pane-gone", true, false}};
  LayoutPlan plan = plan_pane_layout(snapshot, 1200, 800, {"main-host"});
  ASSERT_EQ(plan.ops.size(), 2u);
  EXPECT_EQ(plan.ops[0].kind, LayoutOpKind::SetBounds);
  EXPECT_EQ(plan.ops[0].label, "main-host");
  EXPECT_EQ(plan.ops[1].kind, LayoutOpKind::Diagnostics);
  EXPECT_TRUE(plan.shown_updates.empty());
  EXPECT_EQ(plan.active_label, std::nullopt);

  // When applied for real, the missing pane keeps its not-shown record.
  FakeWindow window;
  upsert_pane_slot(window.manager, "pane-gone", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.state().slots.at("pane-gone"), (PaneSlot{true, false}));
}

// With duplicate labels the first match wins, which puts the host at index 1 and the pane at index
// 0.
TEST(PlanPaneLayout, FirstWebviewWithTheLabelIsUsed) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  snapshot.slots = {{"pane-a", true, false}};
  LayoutPlan plan =
      plan_pane_layout(snapshot, 1200, 800, {"pane-a", "main-host", "main-host", "pane-a"});
  ASSERT_FALSE(plan.ops.empty());
  EXPECT_EQ(plan.ops[0], (LayoutOp{LayoutOpKind::SetBounds, 1, "main-host", {0, 0, 1200, 800}}));
  for (const auto& step : plan.ops) {
    if (step.label == "pane-a") {
      EXPECT_EQ(step.webview, 0u);
    }
  }
}

// In a 0x0 window every width and height is raised to 1, but a NaN left width passes straight
// through as a NaN x.
TEST(PlanPaneLayout, BoundsSizesAreAtLeastOne) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  snapshot.metrics.left_width = std::numeric_limits<double>::quiet_NaN();
  snapshot.metrics.pane_width = 0.25;
  snapshot.slots = {{"pane-a", true, false}};
  LayoutPlan plan = plan_pane_layout(snapshot, 0, 0, {"main-host", "pane-a"});
  ASSERT_GE(plan.ops.size(), 3u);
  EXPECT_EQ(plan.ops[0].bounds, (LayoutRect{0, 0, 1, 1}));
  EXPECT_EQ(plan.ops[2].kind, LayoutOpKind::SetBounds);
  EXPECT_TRUE(std::isnan(plan.ops[2].bounds.x));
  EXPECT_EQ(plan.ops[2].bounds.width, 1);
  EXPECT_EQ(plan.ops[2].bounds.height, 1);
}

// NaN never compares equal, so applied values holding NaN count as changed.
TEST(PlanPaneLayout, NaNAppliedValuesCountAsChanged) {
  LayoutSnapshot snapshot;
  snapshot.metrics = top48();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  snapshot.applied_host = LayoutRect{0, 0, nan, 800};
  snapshot.applied_slot = AppliedSlot::placed({792, nan, 408, 752});
  snapshot.active_label = "pane-a";
  snapshot.slots = {{"pane-a", true, true}};
  LayoutPlan plan = plan_pane_layout(snapshot, 1200, 800, {"main-host", "pane-a"});
  EXPECT_TRUE(plan.host_changed);
  EXPECT_TRUE(plan.slot_changed);
}

// Without a host webview no host bounds are sent, yet the applied host is still recorded, so the
// next application is skipped.
TEST(PlanPaneLayout, NoHostWebviewStillCountsHostChange) {
  FakeWindow window;
  window.webviews = {"pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, Calls{});
  // Invalidating clears the applied host and slot, so the pane is placed again. Because the host
  // counts as changed, the active pane is also shown and focused.
  invalidate_applied_layout(window.manager);
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"bounds pane-a 792,48,408,752", "show pane-a", "focus pane-a"}));
  EXPECT_EQ(window.state().applied_host, (LayoutRect{0, 0, 1200, 800}));
}

// The second pane's show fails, so no later step runs and nothing is committed. The applied host
// and slot are left unknown, and even the first pane, whose show succeeded, is recorded as not
// shown.
TEST(ApplyPaneLayout, FailureWhileShowingSecondPaneStoresNothing) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a", "pane-b"};
  upsert_pane_slot(window.manager, "pane-a", true);
  upsert_pane_slot(window.manager, "pane-b", true);
  store_layout_metrics(window.manager, top48());
  const auto order = window.order();
  window.failing = {"show " + order[1]};
  Status result = window.apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed: show " + order[1]);
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,800",
                                 "bounds " + order[0] + " 792,48,408,752", "show " + order[0],
                                 "bounds " + order[1] + " 792,48,408,752", "show " + order[1]}));
  NativeLayoutState state = window.state();
  EXPECT_EQ(state.applied_host, std::nullopt);
  EXPECT_EQ(state.applied_slot, AppliedSlot::unknown());
  EXPECT_EQ(state.active_label, std::nullopt);
  EXPECT_EQ(state.slots.at(order[0]), (PaneSlot{true, false}));

  // Because the first pane was recorded as not shown, the retry shows it again.
  window.failing.clear();
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls[2], "show " + order[0]);
}

// A failing host bounds call fails the application and leaves no applied host.
TEST(ApplyPaneLayout, HostBoundsFailureFails) {
  FakeWindow window;
  window.failing = {"bounds main-host 0,0,1200,800"};
  Status result = window.apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed: bounds main-host 0,0,1200,800");
  EXPECT_EQ(window.state().applied_host, std::nullopt);
}

// After invalidation the pane is placed again. It was already recorded as shown, so it gets no
// newly-shown step, only the active pane's show and focus, and the failures of those two are
// ignored.
TEST(ApplyPaneLayout, ActivePaneShowAndFocusFailuresAreIgnored) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  ASSERT_TRUE(window.apply());
  invalidate_applied_layout(window.manager);
  window.failing = {"show pane-a", "focus pane-a"};
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(window.calls, (Calls{"bounds main-host 0,0,1200,800", "bounds pane-a 792,48,408,752",
                                 "show pane-a", "focus pane-a"}));
}

// The plan is made while pane-b exists and committed after it is removed. Committing writes only
// the slots still present and does not bring pane-b back.
TEST(CommitLayoutPlan, OnlySlotsThatStillExistAreWritten) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a", "pane-b"};
  upsert_pane_slot(window.manager, "pane-a", true);
  upsert_pane_slot(window.manager, "pane-b", true);
  store_layout_metrics(window.manager, top48());
  LayoutPlan plan =
      plan_pane_layout(snapshot_layout_state(window.manager), 1200, 800, window.webviews);
  remove_pane_slot(window.manager, "pane-b");
  commit_layout_plan(window.manager, plan);
  NativeLayoutState state = window.state();
  EXPECT_EQ(state.slots.size(), 1u);
  EXPECT_EQ(state.slots.at("pane-a"), (PaneSlot{true, true}));
}

// upsert_pane_slot records a new pane as not shown. set_pane_visible records the opposite of the
// request, so the next application acts on it. Both set_pane_visible and remove_pane_slot ignore
// unknown labels.
TEST(SlotOperations, Rules) {
  NativeWebviewLayoutManager manager;
  upsert_pane_slot(manager, "pane-a", true);
  EXPECT_EQ(copy_layout_state(manager).slots.at("pane-a"), (PaneSlot{true, false}));
  set_pane_visible(manager, "pane-a", false);
  EXPECT_EQ(copy_layout_state(manager).slots.at("pane-a"), (PaneSlot{false, true}));
  set_pane_visible(manager, "pane-a", true);
  EXPECT_EQ(copy_layout_state(manager).slots.at("pane-a"), (PaneSlot{true, false}));
  set_pane_visible(manager, "pane-unknown", true);
  remove_pane_slot(manager, "pane-unknown");
  EXPECT_EQ(pane_count(manager), 1u);
  // Upserting an existing label replaces its visibility.
  upsert_pane_slot(manager, "pane-a", false);
  EXPECT_EQ(copy_layout_state(manager).slots.at("pane-a"), (PaneSlot{false, false}));
  remove_pane_slot(manager, "pane-a");
  EXPECT_EQ(pane_count(manager), 0u);

  {
    // The state is seeded under the manager's mutex to see which applied values the later calls
    // reset.
    std::lock_guard lock(manager.mutex);
    manager.state.applied_host = LayoutRect{0, 0, 1, 1};
    manager.state.applied_slot = AppliedSlot::none();
  }
  // Storing metrics resets the applied slot to unknown but keeps the applied host.
  // invalidate_applied_layout then clears the host.
  store_layout_metrics(manager, top48());
  NativeLayoutState state = copy_layout_state(manager);
  EXPECT_EQ(state.metrics, top48());
  EXPECT_EQ(state.applied_slot, AppliedSlot::unknown());
  EXPECT_EQ(state.applied_host, (LayoutRect{0, 0, 1, 1}));
  invalidate_applied_layout(manager);
  EXPECT_EQ(copy_layout_state(manager).applied_host, std::nullopt);

  // current_content_slot gives the workspace slot for the window, and nothing in host-fullscreen
  // mode.
  EXPECT_EQ(current_content_slot(manager, 1200, 800), (LayoutRect{792, 48, 408, 752}));
  set_layout_mode(manager, LayoutMode::HostFullscreen);
  EXPECT_EQ(copy_layout_state(manager).mode, LayoutMode::HostFullscreen);
  EXPECT_EQ(current_content_slot(manager, 1200, 800), std::nullopt);
}

// With the debug switch on, an application that changes something prints the slot line, then one
// line per webview with its logical bounds. An unchanged application prints nothing.
TEST(ApplyPaneLayout, DiagnosticLinesWhenSwitchOn) {
  FakeWindow window;
  window.webviews = {"main-host", "pane-a"};
  upsert_pane_slot(window.manager, "pane-a", true);
  store_layout_metrics(window.manager, top48());
  setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", " 1 ", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(window.apply());
  ASSERT_TRUE(window.apply());  // nothing changed: no lines
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[panes] 落位 slot=(792.0,48.0,408.0x752.0) 窗口=1200.0x800.0 top_height=Some(48.0) "
            "mode=Workspace\n"
            "[panes] 句柄 label=main-host bounds=Some((0.0, 0.0, 1200.0, 800.0))\n"
            "[panes] 句柄 label=pane-a bounds=None\n");

  // An uppercase value does not enable the switch, so the forced re-application prints nothing.
  setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", "TRUE", 1);
  invalidate_applied_layout(window.manager);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(window.apply());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // In host-fullscreen with no webviews, only the no-slot line is printed, carrying the new window
  // size.
  setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", "yes", 1);
  set_layout_mode(window.manager, LayoutMode::HostFullscreen);
  window.webviews.clear();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(window.apply(1000, 700));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[panes] 无内容槽（几何未知或全屏）窗口=1000.0x700.0 top_height=Some(48.0) "
            "mode=HostFullscreen\n");
  // Removed because the environment is shared by the whole test process.
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
}

}  // namespace
}  // namespace mirevo_web::native_layout
