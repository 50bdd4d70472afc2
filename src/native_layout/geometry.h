// The host page's layout report, the layout mode and the pure geometry that places every pane
// in one shared content slot. All lengths are logical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace mirevo_web::native_layout {

// Member order is the order of the array form and of the debug report. The defaults are what an
// empty JSON object decodes to, and the value at start.
struct LayoutMetrics {
  std::optional<double> top_height;         // "topHeight"; none: no content slot
  std::optional<double> left_width;         // "leftWidth"
  std::optional<double> pane_width;         // "paneWidth"
  std::optional<double> pane_ratio = 0.34;  // "paneRatio"; none also means 0.34
  double bottom_height = 0;                 // "bottomHeight"
  double min_width = 280;                   // "minWidth"
  std::optional<double> scale_factor;       // "scaleFactor"; stored and reported only
  friend bool operator==(const LayoutMetrics&, const LayoutMetrics&) = default;
};

inline constexpr std::string_view kLayoutMetricsExpecting = "struct LayoutMetrics";

// An object by exact member names (others ignored), or an array of up to seven in declared
// order. Errors are the JSON reader's texts.
Result<LayoutMetrics> decode_layout_metrics(const Json& value);

enum class LayoutMode { Workspace, HostFullscreen };

// "workspace" / "host-fullscreen".
std::string_view layout_mode_wire_name(LayoutMode mode);
// "Workspace" / "HostFullscreen", as the diagnostic lines print it.
std::string_view layout_mode_debug_name(LayoutMode mode);
// Exact, case-sensitive wire names only.
std::optional<LayoutMode> layout_mode_from_wire(std::string_view text);

struct LayoutRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

struct LayoutGeometry {
  LayoutRect host;                         // (0, 0, W, H)
  std::optional<LayoutRect> content_slot;  // shared by every pane
  friend bool operator==(const LayoutGeometry&, const LayoutGeometry&) = default;
};

// v when v > c, else c (so NaN gives c).
double at_least(double c, double v);

// W and H are the window's logical inner size, not clamped by the caller.
LayoutGeometry compute_pane_layout(LayoutMode mode, const LayoutMetrics& metrics, double width,
                                   double height);

// Physical inner size divided by the scale factor raised to at least 0.01 (NaN counts as 0.01).
std::pair<double, double> logical_window_size(uint32_t physical_width, uint32_t physical_height,
                                              double scale_factor);

}  // namespace mirevo_web::native_layout
