// What the native layout keeps between applications, behind one mutex. The mutex is held only
// inside each operation here, never across a window or webview operation.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_layout/geometry.h"

namespace mirevo_web::native_layout {

struct PaneSlot {
  bool visible = false;  // whether the pane should be shown
  bool shown = false;    // what the layout believes it applied
  friend bool operator==(const PaneSlot&, const PaneSlot&) = default;
};

// The content slot stored by the last completed application. Unknown forces the next one to set
// every pane's bounds.
struct AppliedSlot {
  enum class Kind { Unknown, None, Placed };
  Kind kind = Kind::Unknown;
  LayoutRect rect;  // meaningful only when placed

  static AppliedSlot unknown() { return {}; }
  static AppliedSlot none() { return {Kind::None, {}}; }
  static AppliedSlot placed(const LayoutRect& rect) { return {Kind::Placed, rect}; }
  friend bool operator==(const AppliedSlot&, const AppliedSlot&) = default;
};

struct NativeLayoutState {
  LayoutMetrics metrics;
  LayoutMode mode = LayoutMode::Workspace;
  std::unordered_map<std::string, PaneSlot> slots;  // by pane label
  std::optional<std::string> active_label;
  std::optional<LayoutRect> applied_host;
  AppliedSlot applied_slot;
};

struct NativeWebviewLayoutManager {
  std::mutex mutex;
  NativeLayoutState state;
};

// Inserts or replaces the label's slot with `visible` and shown false.
void upsert_pane_slot(NativeWebviewLayoutManager& manager, const std::string& label, bool visible);
void remove_pane_slot(NativeWebviewLayoutManager& manager, const std::string& label);
// visible := the wish, shown := its opposite, so the next application acts. Unknown labels: no-op.
void set_pane_visible(NativeWebviewLayoutManager& manager, const std::string& label, bool visible);
// The next application sets all bounds again.
void invalidate_applied_layout(NativeWebviewLayoutManager& manager);
void set_layout_mode(NativeWebviewLayoutManager& manager, LayoutMode mode);
// New metrics and applied_slot unknown in one locked step; applied_host is kept.
void store_layout_metrics(NativeWebviewLayoutManager& manager, const LayoutMetrics& metrics);

std::optional<LayoutRect> current_content_slot(NativeWebviewLayoutManager& manager, double width,
                                               double height);
size_t pane_count(NativeWebviewLayoutManager& manager);

// Everything an application reads, with the slots in the map's iteration order.
struct SlotSnapshot {
  std::string label;
  bool visible = false;
  bool shown = false;
};

struct LayoutSnapshot {
  LayoutMetrics metrics;
  LayoutMode mode = LayoutMode::Workspace;
  std::optional<LayoutRect> applied_host;
  AppliedSlot applied_slot;
  std::optional<std::string> active_label;
  std::vector<SlotSnapshot> slots;
};

LayoutSnapshot snapshot_of(const NativeLayoutState& state);
// snapshot_of under the manager's lock.
LayoutSnapshot snapshot_layout_state(NativeWebviewLayoutManager& manager);

}  // namespace mirevo_web::native_layout
