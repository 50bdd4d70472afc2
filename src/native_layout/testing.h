// What only the tests call in the native layout: the plan and its commit one by one, the whole
// state copied, the debug report as text, and the layout mode as a failing check prints it.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "native_layout/geometry.h"
#include "native_layout/plan.h"
#include "native_layout/state.h"

namespace mirevo_web::native_layout {

// `webview_labels` are the labels of the window's child webviews in the window shell's order.
LayoutPlan plan_pane_layout(const LayoutSnapshot& snapshot, double width, double height,
                            const std::vector<std::string>& webview_labels);
LayoutPlan plan_pane_layout(const NativeLayoutState& copy, double width, double height,
                            const std::vector<std::string>& webview_labels);

// applied_host, applied_slot, active_label, and `shown` of the recorded slots that still exist.
void commit_layout_plan(NativeWebviewLayoutManager& manager, const LayoutPlan& plan);

// A whole copy under the lock.
NativeLayoutState copy_layout_state(NativeWebviewLayoutManager& manager);

// layout_debug_state_json, written compactly.
std::string layout_debug_state_text(LayoutMode mode, const LayoutMetrics& metrics,
                                    const std::optional<LayoutRect>& content_slot, double width,
                                    double height, bool native_enabled, size_t pane_count);

// A failing check names the mode, not its bytes.
inline void PrintTo(LayoutMode mode, std::ostream* out) { *out << layout_mode_debug_name(mode); }

}  // namespace mirevo_web::native_layout
