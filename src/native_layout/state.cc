/*
 * Keeps the native layout's state behind the manager's mutex. Each function locks it for a single
 * step: registering or removing panes, recording visibility wishes, setting the mode and metrics,
 * and forgetting the applied geometry. snapshot_of copies the state into the LayoutSnapshot that
 * planning reads. shown holds what the layout believes it applied, so the next plan acts only
 * where it differs from visible.
 */
#include "native_layout/state.h"

#include "native_layout/testing.h"

namespace mirevo_web::native_layout {

void upsert_pane_slot(NativeWebviewLayoutManager& manager, const std::string& label, bool visible) {
  std::lock_guard lock(manager.mutex);
  // shown starts false, so a visible new or re-registered pane gets a Show at the next
  // application.
  manager.state.slots.insert_or_assign(label, PaneSlot{visible, false});
}

void remove_pane_slot(NativeWebviewLayoutManager& manager, const std::string& label) {
  std::lock_guard lock(manager.mutex);
  manager.state.slots.erase(label);
}

void set_pane_visible(NativeWebviewLayoutManager& manager, const std::string& label, bool visible) {
  std::lock_guard lock(manager.mutex);
  auto found = manager.state.slots.find(label);
  if (found == manager.state.slots.end()) return;
  found->second.visible = visible;
  // Setting shown opposite to the wish makes the plan act: visible true gives a Show, and visible
  // false gives a Hide.
  found->second.shown = !visible;
}

void invalidate_applied_layout(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  manager.state.applied_host = std::nullopt;
  // applied_host none makes host_changed true, and applied_slot unknown makes slot_changed true,
  // so all bounds are set again.
  manager.state.applied_slot = AppliedSlot::unknown();
}

void set_layout_mode(NativeWebviewLayoutManager& manager, LayoutMode mode) {
  std::lock_guard lock(manager.mutex);
  manager.state.mode = mode;
}

void store_layout_metrics(NativeWebviewLayoutManager& manager, const LayoutMetrics& metrics) {
  std::lock_guard lock(manager.mutex);
  manager.state.metrics = metrics;
  manager.state.applied_slot = AppliedSlot::unknown();
}

std::optional<LayoutRect> current_content_slot(NativeWebviewLayoutManager& manager, double width,
                                               double height) {
  std::lock_guard lock(manager.mutex);
  // Computed from the stored mode and metrics; nothing is applied or stored.
  return compute_pane_layout(manager.state.mode, manager.state.metrics, width, height).content_slot;
}

size_t pane_count(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  return manager.state.slots.size();
}

LayoutSnapshot snapshot_of(const NativeLayoutState& state) {
  // The slots are copied in unordered_map iteration order, which decides which visible pane the
  // plan takes as its candidate.
  LayoutSnapshot snapshot{state.metrics,      state.mode,         state.applied_host,
                          state.applied_slot, state.active_label, {}};
  snapshot.slots.reserve(state.slots.size());
  for (const auto& [label, slot] : state.slots) {
    snapshot.slots.push_back(SlotSnapshot{label, slot.visible, slot.shown});
  }
  return snapshot;
}

LayoutSnapshot snapshot_layout_state(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  return snapshot_of(manager.state);
}

NativeLayoutState copy_layout_state(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  // Returns a full copy taken under the lock.
  return manager.state;
}

}  // namespace mirevo_web::native_layout
