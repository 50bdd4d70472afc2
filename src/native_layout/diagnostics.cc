/*
 * Builds the native layout's diagnostic text lines (content slot, no slot, each webview's bounds,
 * refused metrics) and decides whether a reported metrics record is accepted. Each line starts
 * with "[panes]" and its numbers are formatted by the base helpers. to_logical turns a webview's
 * physical bounds into logical pixels for the webview lines.
 */
#include "native_layout/diagnostics.h"

#include <cmath>

#include "base/format.h"
#include "pane_common/errors.h"

namespace mirevo_web::native_layout {

std::string layout_slot_line(const LayoutRect& slot, double width, double height,
                             const std::optional<double>& top_height, LayoutMode mode) {
  // Every slot and window number uses one fixed decimal, so 792 prints as "792.0"; the mode uses
  // its debug name, not its wire name.
  return "[panes] 落位 slot=(" + format_fixed1(slot.x) + "," + format_fixed1(slot.y) + "," +
         format_fixed1(slot.width) + "x" + format_fixed1(slot.height) +
         ") 窗口=" + format_fixed1(width) + "x" + format_fixed1(height) +
         " top_height=" + format_optional_debug(top_height) +
         " mode=" + std::string(layout_mode_debug_name(mode));
}

std::string layout_no_slot_line(double width, double height,
                                const std::optional<double>& top_height, LayoutMode mode) {
  return "[panes] 无内容槽（几何未知或全屏）窗口=" + format_fixed1(width) + "x" +
         format_fixed1(height) + " top_height=" + format_optional_debug(top_height) +
         " mode=" + std::string(layout_mode_debug_name(mode));
}

std::string layout_webview_line(std::string_view label,
                                const std::optional<LayoutRect>& logical_bounds) {
  std::string bounds = "None";
  if (logical_bounds) {
    // The webview lines format with format_shortest_with_decimal rather than the fixed one-decimal
    // form used by the slot line.
    bounds = "Some((" + format_shortest_with_decimal(logical_bounds->x) + ", " +
             format_shortest_with_decimal(logical_bounds->y) + ", " +
             format_shortest_with_decimal(logical_bounds->width) + ", " +
             format_shortest_with_decimal(logical_bounds->height) + "))";
  }
  return "[panes] 句柄 label=" + std::string(label) + " bounds=" + bounds;
}

// Unlike logical_window_size, the factor is used as given, with no lower bound.
LayoutRect to_logical(const LayoutRect& physical, double scale_factor) {
  return {physical.x / scale_factor, physical.y / scale_factor, physical.width / scale_factor,
          physical.height / scale_factor};
}

bool metrics_acceptable(const LayoutMetrics& metrics) {
  // An absent top_height passes. A present NaN, infinity or negative value fails, while -0 passes
  // because -0 < 0 is false.
  if (metrics.top_height && (!std::isfinite(*metrics.top_height) || *metrics.top_height < 0)) {
    return false;
  }
  // NaN and infinities are rejected by isfinite first, so 1 passes, while 0.5 and +inf fail.
  return std::isfinite(metrics.min_width) && !(metrics.min_width < 1);
}

std::string refused_metrics_line(const LayoutMetrics& metrics) {
  // min_width and bottom_height print in shortest form (280, not 280.0). The optional members
  // print in their debug form, and paneRatio and scaleFactor are not printed.
  return "[panes] 拒绝几何上报 " + std::string(pane_common::kPaneLayoutInvalidMetrics) +
         ": top_height=" + format_optional_debug(metrics.top_height) +
         " min_width=" + format_shortest(metrics.min_width) +
         " left_width=" + format_optional_debug(metrics.left_width) +
         " pane_width=" + format_optional_debug(metrics.pane_width) +
         " bottom_height=" + format_shortest(metrics.bottom_height);
}

}  // namespace mirevo_web::native_layout
