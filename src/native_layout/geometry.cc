/*
 * Decodes the host page's layout metrics from a JSON object or array through one table of member
 * pointers, maps layout modes to and from their names, and computes the host rectangle and shared
 * content slot from the metrics and the logical window size. Decoding fills a default
 * LayoutMetrics, so absent members keep their defaults. compute_pane_layout floors sizes to 1 and
 * clamps every coordinate into the window. It also serves logical_window_size, which the plan uses
 * to turn physical pixels into the width and height passed in.
 */
#include "native_layout/geometry.h"

#include <array>
#include <cmath>
#include <string>

namespace mirevo_web::native_layout {
namespace {

// Slots of the record in declared order, with how a JSON null is read.
struct MemberSlot {
  // Exactly one of the two member pointers is non-null in each entry, and it chooses how the value
  // is stored and whether null is allowed.
  std::string_view name;
  std::optional<double> LayoutMetrics::*optional;
  double LayoutMetrics::*required;
};

const std::array<MemberSlot, 7>& member_slots() {
  // The order must match LayoutMetrics' declaration, because the array form reads position i into
  // entry i.
  static const std::array<MemberSlot, 7> slots{{
      {"topHeight", &LayoutMetrics::top_height, nullptr},
      {"leftWidth", &LayoutMetrics::left_width, nullptr},
      {"paneWidth", &LayoutMetrics::pane_width, nullptr},
      {"paneRatio", &LayoutMetrics::pane_ratio, nullptr},
      {"bottomHeight", nullptr, &LayoutMetrics::bottom_height},
      {"minWidth", nullptr, &LayoutMetrics::min_width},
      {"scaleFactor", &LayoutMetrics::scale_factor, nullptr},
  }};
  return slots;
}

Status read_member(const MemberSlot& slot, const Json& value, LayoutMetrics& metrics) {
  // Null clears only an optional member. A null bottomHeight or minWidth falls through to
  // json_as_f64, and its error is returned.
  if (slot.optional != nullptr && value.is_null()) {
    metrics.*slot.optional = std::nullopt;
    return {};
  }
  auto number = json_as_f64(value);
  if (!number) return unexpected(std::move(number).error());
  if (slot.optional != nullptr) {
    metrics.*slot.optional = *number;
  } else {
    metrics.*slot.required = *number;
  }
  return {};
}

// Clamp of v to [lo, hi]: lo first, then hi; a NaN v stays NaN.
double clamp_to(double v, double lo, double hi) {
  // lo is applied before hi, so when hi < lo the result is hi: clamp_to(-1, 0, -2) gives -2.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

}  // namespace

Result<LayoutMetrics> decode_layout_metrics(const Json& value) {
  LayoutMetrics metrics;
  const auto& slots = member_slots();
  if (value.is_object()) {
    // Only the seven table names are looked up, so unknown members are ignored and a missing one
    // leaves its default.
    for (const auto& slot : slots) {
      auto found = value.find(std::string(slot.name));
      if (found == value.end()) continue;
      if (auto read = read_member(slot, *found, metrics); !read) {
        return unexpected(std::move(read).error());
      }
    }
    return metrics;
  }
  if (value.is_array()) {
    const size_t length = value.size();
    // Elements are read before the length is checked, so a bad element among the first seven is
    // reported before an over-long array.
    for (size_t i = 0; i < slots.size() && i < length; ++i) {
      if (auto read = read_member(slots[i], value[i], metrics); !read) {
        return unexpected(std::move(read).error());
      }
    }
    // An array of 8 gives "invalid length 8, expected fewer elements in array"; a shorter array
    // leaves the trailing members at their defaults.
    if (length > slots.size()) {
      return unexpected("invalid length " + std::to_string(length) +
                        ", expected fewer elements in array");
    }
    return metrics;
  }
  return unexpected(json_invalid_type(value, kLayoutMetricsExpecting));
}

std::string_view layout_mode_wire_name(LayoutMode mode) {
  // Any mode other than HostFullscreen is named workspace.
  return mode == LayoutMode::HostFullscreen ? "host-fullscreen" : "workspace";
}

std::string_view layout_mode_debug_name(LayoutMode mode) {
  return mode == LayoutMode::HostFullscreen ? "HostFullscreen" : "Workspace";
}

std::optional<LayoutMode> layout_mode_from_wire(std::string_view text) {
  if (text == "host-fullscreen") return LayoutMode::HostFullscreen;
  if (text == "workspace") return LayoutMode::Workspace;
  return std::nullopt;
}

// at_least(1, NaN) is 1, because NaN > 1 is false.
double at_least(double c, double v) { return v > c ? v : c; }

LayoutGeometry compute_pane_layout(LayoutMode mode, const LayoutMetrics& metrics, double width,
                                   double height) {
  const double w = at_least(1, width);
  const double h = at_least(1, height);
  LayoutGeometry geometry{LayoutRect{0, 0, w, h}, std::nullopt};
  // Fullscreen, or no topHeight yet, gives only the full-window host rectangle.
  if (mode == LayoutMode::HostFullscreen || !metrics.top_height) return geometry;

  const double min_w = at_least(1, metrics.min_width);
  // With the defaults, w = 1200 gives target 0.34 × 1200 = 408; a null paneRatio also means 0.34.
  const double target =
      metrics.pane_width ? *metrics.pane_width : metrics.pane_ratio.value_or(0.34) * w;
  // fmax/fmin ignore a NaN operand, as the larger/smaller rule wants.
  double g = std::fmax(target, min_w);
  // Keeps at least min_w to the left of the pane. For w = 1200: min(max(408, 280), 920) = 408, and
  // x0 = 1200 − 408 = 792.
  g = std::fmin(g, at_least(1, w - min_w));
  // A reported leftWidth replaces the right-aligned position.
  const double x0 = metrics.left_width ? *metrics.left_width : at_least(0, w - g);
  const double x = clamp_to(x0, 0, at_least(0, w - 1));
  // An explicit paneWidth bypasses the min_width floor and the cap on g. It is only clamped to [1,
  // w − x], so with x = 792 the width stays 408.
  const double slot_width =
      clamp_to(metrics.pane_width ? *metrics.pane_width : g, 1, at_least(1, w - x));
  // With top 48 and h = 800: y = 48, bottom is clamped to [0, 752], and the height is 752 −
  // bottom. This gives the slot (792, 48, 408 × 752).
  const double y = clamp_to(*metrics.top_height, 0, h);
  const double bottom = clamp_to(metrics.bottom_height, 0, at_least(0, h - y));
  const double slot_height = at_least(1, (h - y) - bottom);
  geometry.content_slot = LayoutRect{x, y, slot_width, slot_height};
  return geometry;
}

std::pair<double, double> logical_window_size(uint32_t physical_width, uint32_t physical_height,
                                              double scale_factor) {
  // For example, 2400 × 1600 at scale 2.0 gives 1200 × 800, and a scale of 0 or NaN divides by
  // 0.01.
  const double s = at_least(0.01, scale_factor);
  return {static_cast<double>(physical_width) / s, static_cast<double>(physical_height) / s};
}

}  // namespace mirevo_web::native_layout
