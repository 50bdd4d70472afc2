/*
 * Builds the layout debug report as a JSON object whose keys keep the order in which they are set.
 * The report holds the mode's wire name, the stored metrics, the content slot or null, the logical
 * window size, the hosting flag and the pane count. The text form dumps that same object on one
 * line.
 */
#include "native_layout/debug_state.h"

#include <cmath>

#include "native_layout/testing.h"

namespace mirevo_web::native_layout {
namespace {

OrderedJson number(double value) {
  // Non-finite values become null because JSON has no text for NaN or infinities; for example, a
  // NaN pane ratio is reported as null.
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

// An absent optional also reports null, so a reader can't tell absent from non-finite.
OrderedJson number(const std::optional<double>& value) {
  return value ? number(*value) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson layout_debug_state_json(LayoutMode mode, const LayoutMetrics& metrics,
                                    const std::optional<LayoutRect>& content_slot, double width,
                                    double height, bool native_enabled, size_t pane_count) {
  OrderedJson reported_metrics = OrderedJson::object();
  reported_metrics["topHeight"] = number(metrics.top_height);
  reported_metrics["leftWidth"] = number(metrics.left_width);
  reported_metrics["paneWidth"] = number(metrics.pane_width);
  reported_metrics["paneRatio"] = number(metrics.pane_ratio);
  reported_metrics["bottomHeight"] = number(metrics.bottom_height);
  reported_metrics["minWidth"] = number(metrics.min_width);
  reported_metrics["scaleFactor"] = number(metrics.scale_factor);

  OrderedJson slot(nullptr);
  if (content_slot) {
    slot = OrderedJson::object();
    slot["x"] = number(content_slot->x);
    slot["y"] = number(content_slot->y);
    slot["width"] = number(content_slot->width);
    slot["height"] = number(content_slot->height);
  }

  OrderedJson state = OrderedJson::object();
  state["mode"] = std::string(layout_mode_wire_name(mode));
  state["metrics"] = std::move(reported_metrics);
  state["contentSlot"] = std::move(slot);
  state["windowWidth"] = number(width);
  state["windowHeight"] = number(height);
  state["nativeEnabled"] = native_enabled;
  // Cast so the count is stored as an unsigned JSON integer whatever the width of size_t.
  state["paneCount"] = static_cast<uint64_t>(pane_count);
  return state;
}

std::string layout_debug_state_text(LayoutMode mode, const LayoutMetrics& metrics,
                                    const std::optional<LayoutRect>& content_slot, double width,
                                    double height, bool native_enabled, size_t pane_count) {
  // An indent of -1 gives one line with no indentation, false leaves non-ASCII characters
  // unescaped, and replace substitutes invalid UTF-8 instead of throwing.
  return layout_debug_state_json(mode, metrics, content_slot, width, height, native_enabled,
                                 pane_count)
      .dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace mirevo_web::native_layout
