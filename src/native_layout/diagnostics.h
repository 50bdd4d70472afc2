// The layout's standard-error lines (returned without the line end; eprint_line adds it) and
// the acceptance rule for a metrics report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native_layout/geometry.h"

namespace mirevo_web::native_layout {

// "[panes] 落位 slot=(792.0,48.0,408.0x752.0) 窗口=1200.0x800.0 top_height=Some(48.0)
// mode=Workspace". W and H are the logical size before any clamping.
std::string layout_slot_line(const LayoutRect& slot, double width, double height,
                             const std::optional<double>& top_height, LayoutMode mode);

// "[panes] 无内容槽（几何未知或全屏）窗口=1200.0x800.0 top_height=None mode=HostFullscreen".
std::string layout_no_slot_line(double width, double height,
                                const std::optional<double>& top_height, LayoutMode mode);

// "[panes] 句柄 label=pane-a bounds=Some((792.0, 48.0, 408.0, 752.0))", or bounds=None when the
// query failed.
std::string layout_webview_line(std::string_view label,
                                const std::optional<LayoutRect>& logical_bounds);

// Physical bounds divided by the scale factor exactly as the window reports it.
LayoutRect to_logical(const LayoutRect& physical, double scale_factor);

// False when topHeight is present and not finite or below zero (-0 passes), or when minWidth is
// not finite or below 1.
bool metrics_acceptable(const LayoutMetrics& metrics);

// "[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(-1.0) min_width=280
// left_width=None pane_width=None bottom_height=0".
std::string refused_metrics_line(const LayoutMetrics& metrics);

}  // namespace mirevo_web::native_layout
