/*
 * Plans one layout application from a snapshot. It compares the new geometry with what was last
 * applied and orders operations for the host webview, the diagnostics, each pane and the final
 * focus. The plan also records the shown flags and active label to store afterwards.
 * apply_pane_layout_with takes the snapshot under the manager's lock, runs the operations with no
 * lock held, and commits under the lock only when no fatal operation failed. A failed run
 * therefore leaves the stored state unchanged, and the next application plans the same work again.
 */
#include "native_layout/plan.h"

#include <cmath>

#include "base/eprint.h"
#include "native_layout/diagnostics.h"
#include "native_layout/testing.h"
#include "pane_common/labels.h"
#include "pane_common/switches.h"

namespace mirevo_web::native_layout {
namespace {

// Half a logical pixel or more, or a NaN difference, counts as a move.
bool moved(double before, double after) { return !(std::fabs(before - after) < 0.5); }

// Any one coordinate differing by 0.5 or more counts as a move of the whole rectangle.
bool rect_moved(const LayoutRect& before, const LayoutRect& after) {
  return moved(before.x, after.x) || moved(before.y, after.y) || moved(before.width, after.width) ||
         moved(before.height, after.height);
}

// The first match wins; later webviews with the same label are never addressed.
std::optional<size_t> first_webview(const std::vector<std::string>& labels,
                                    const std::string& label) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return i;
  }
  return std::nullopt;
}

// Position is kept as computed; only the size is floored to 1 × 1.
LayoutRect bounds_of(const LayoutRect& rect) {
  return {rect.x, rect.y, at_least(1, rect.width), at_least(1, rect.height)};
}

// Operations other than SetBounds carry zero bounds.
LayoutOp op(LayoutOpKind kind, size_t webview, const std::string& label, bool fatal,
            LayoutRect bounds = {}) {
  return LayoutOp{kind, webview, label, bounds, fatal};
}

}  // namespace

LayoutPlan plan_pane_layout(const LayoutSnapshot& snapshot, double width, double height,
                            const std::vector<std::string>& webview_labels) {
  LayoutPlan plan;
  plan.window_width = width;
  plan.window_height = height;
  plan.geometry = compute_pane_layout(snapshot.mode, snapshot.metrics, width, height);
  plan.webview_labels = webview_labels;
  const bool fullscreen = snapshot.mode == LayoutMode::HostFullscreen;
  const LayoutRect& host_rect = plan.geometry.host;
  const std::optional<LayoutRect>& slot = plan.geometry.content_slot;

  // A never-applied or invalidated host (applied_host none) always counts as changed.
  plan.host_changed = !snapshot.applied_host || rect_moved(*snapshot.applied_host, host_rect);
  const std::string host_label(pane_common::kHostWebviewLabel);
  // Without a listed host webview no host operation is planned, but host_changed still forces the
  // pane focus below.
  if (auto host = first_webview(webview_labels, host_label)) {
    if (plan.host_changed) {
      plan.ops.push_back(
          op(LayoutOpKind::SetBounds, *host, host_label, true, bounds_of(host_rect)));
    }
    // The host page covers the window in fullscreen: bring it forward at every application.
    if (fullscreen) {
      plan.ops.push_back(op(LayoutOpKind::Show, *host, host_label, true));
      plan.ops.push_back(op(LayoutOpKind::Focus, *host, host_label, true));
    }
  }

  if (slot) {
    // An Unknown or None previous slot forces new bounds even when the rectangle is the same.
    plan.slot_changed = snapshot.applied_slot.kind != AppliedSlot::Kind::Placed ||
                        rect_moved(snapshot.applied_slot.rect, *slot);
  } else {
    // Having no slot is a change unless the last application also had none, and Unknown counts as
    // a change.
    plan.slot_changed = snapshot.applied_slot.kind != AppliedSlot::Kind::None;
  }
  if (plan.slot_changed) {
    const auto& top = snapshot.metrics.top_height;
    plan.slot_line = slot ? layout_slot_line(*slot, width, height, top, snapshot.mode)
                          : layout_no_slot_line(width, height, top, snapshot.mode);
    // The index and label are unused by the Diagnostics operation, and a diagnostics failure never
    // stops the run.
    plan.ops.push_back(op(LayoutOpKind::Diagnostics, 0, {}, false));
  }

  // A moved host means the active pane is focused again even if it did not change.
  bool need_focus = plan.host_changed;
  std::optional<std::string> candidate;
  for (const SlotSnapshot& pane : snapshot.slots) {
    auto webview = first_webview(webview_labels, pane.label);
    if (!webview) continue;  // closed outside the manager; its shown flag stays as stored
    if (fullscreen || !slot) {
      // Hiding here is non-fatal, records shown false and never sets a candidate, so the active
      // label becomes none.
      plan.ops.push_back(op(LayoutOpKind::Hide, *webview, pane.label, false));
      plan.shown_updates.emplace_back(pane.label, false);
      continue;
    }
    if (plan.slot_changed) {
      plan.ops.push_back(op(LayoutOpKind::SetBounds, *webview, pane.label, true, bounds_of(*slot)));
    }
    // Show only when the wish and the stored belief differ, so a steady pane gets no Show.
    if (pane.visible && !pane.shown) {
      plan.ops.push_back(op(LayoutOpKind::Show, *webview, pane.label, true));
      need_focus = true;
    }
    // With several visible panes, the last one in snapshot order (the map's iteration order)
    // becomes the candidate.
    if (pane.visible) candidate = pane.label;
    if (!pane.visible && pane.shown) {
      plan.ops.push_back(op(LayoutOpKind::Hide, *webview, pane.label, true));
    }
    // The wish is recorded as applied; it is stored only if the whole run succeeds.
    plan.shown_updates.emplace_back(pane.label, pane.visible);
  }

  // The candidate came from a pane whose webview was found, so this lookup finds it too. Its Show
  // and Focus are non-fatal.
  if (candidate && (!snapshot.active_label || *snapshot.active_label != *candidate || need_focus)) {
    auto webview = first_webview(webview_labels, *candidate);
    plan.ops.push_back(op(LayoutOpKind::Show, *webview, *candidate, false));
    plan.ops.push_back(op(LayoutOpKind::Focus, *webview, *candidate, false));
  }
  // Stored even when empty, which clears the active label once no pane is visible.
  plan.active_label = candidate;
  return plan;
}

LayoutPlan plan_pane_layout(const NativeLayoutState& copy, double width, double height,
                            const std::vector<std::string>& webview_labels) {
  // Builds the snapshot from a state copy, so no lock is taken.
  return plan_pane_layout(snapshot_of(copy), width, height, webview_labels);
}

void commit_layout_plan(NativeWebviewLayoutManager& manager, const LayoutPlan& plan) {
  // Commits under the same lock as the state operations.
  std::lock_guard lock(manager.mutex);
  NativeLayoutState& state = manager.state;
  state.applied_host = plan.geometry.host;
  state.applied_slot = plan.geometry.content_slot ? AppliedSlot::placed(*plan.geometry.content_slot)
                                                  : AppliedSlot::none();
  state.active_label = plan.active_label;
  // Another application or a removal may have run meanwhile: only existing slots are written.
  for (const auto& [label, shown] : plan.shown_updates) {
    auto found = state.slots.find(label);
    if (found != state.slots.end()) found->second.shown = shown;
  }
}

namespace {

// The Diagnostics op: each switch read is its own.
void print_layout_diagnostics(const LayoutPlan& plan,
                              const std::function<std::optional<LayoutRect>(size_t)>& bounds) {
  if (pane_common::pane_layout_debug_enabled()) eprint_line(plan.slot_line);
  if (pane_common::pane_layout_debug_enabled() && !plan.webview_labels.empty()) {
    for (size_t i = 0; i < plan.webview_labels.size(); ++i) {
      // Without a bounds callback, every webview line prints bounds=None.
      std::optional<LayoutRect> logical = bounds ? bounds(i) : std::nullopt;
      eprint_line(layout_webview_line(plan.webview_labels[i], logical));
    }
  }
}

// Performs the ops in order; answers the first failure of a fatal op and performs no more.
Status run_layout_plan(const LayoutPlan& plan, const LayoutOpRunner& runner) {
  for (const LayoutOp& step : plan.ops) {
    // A default Status is success, so the Diagnostics case never fails the run.
    Status result;
    switch (step.kind) {
      case LayoutOpKind::SetBounds:
        result = runner.set_bounds(step.webview, step.bounds);
        break;
      case LayoutOpKind::Show:
        result = runner.show(step.webview);
        break;
      case LayoutOpKind::Hide:
        result = runner.hide(step.webview);
        break;
      case LayoutOpKind::Focus:
        result = runner.focus(step.webview);
        break;
      case LayoutOpKind::Diagnostics:
        print_layout_diagnostics(plan, runner.logical_bounds);
        break;
    }
    // A non-fatal failure is dropped and the loop goes on.
    if (!result && step.failure_fatal) return result;
  }
  return {};
}

}  // namespace

Status apply_pane_layout_with(NativeWebviewLayoutManager& manager, uint32_t inner_width,
                              uint32_t inner_height, double scale_factor,
                              const std::function<std::vector<std::string>()>& list_webviews,
                              const LayoutOpRunner& runner) {
  // The lock is held only for this copy; the webview operations below run without it.
  LayoutSnapshot snapshot = snapshot_layout_state(manager);
  auto [width, height] = logical_window_size(inner_width, inner_height, scale_factor);
  // The list is taken once, and every operation index refers to this list.
  LayoutPlan plan = plan_pane_layout(snapshot, width, height, list_webviews());
  // Nothing is committed after a fatal failure.
  if (auto ran = run_layout_plan(plan, runner); !ran) return ran;
  commit_layout_plan(manager, plan);
  return {};
}

}  // namespace mirevo_web::native_layout
