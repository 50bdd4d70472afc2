// Bodies of the four layout commands without any window: the caller hands in the calling
// window's label, the hosting mode, the layout application and the window reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "native_layout/debug_state.h"
#include "native_layout/geometry.h"
#include "native_layout/state.h"

namespace mirevo_web::native_layout {

// Runs the whole layout application (apply_pane_layout) and answers its outcome.
using ApplyLayout = std::function<Status()>;

// The calling window's inner size in physical pixels, then its scale factor, as reported.
struct WindowReading {
  uint32_t inner_width = 0;
  uint32_t inner_height = 0;
  double scale_factor = 1;
};
using ReadWindow = std::function<Result<WindowReading>()>;

// Exactly "workspace" or "host-fullscreen", else "PANE_LAYOUT_INVALID_MODE". The mode stays
// stored when the application fails.
Status pane_layout_set_mode(std::string_view window_label, NativeWebviewLayoutManager& manager,
                            std::string_view mode, const ApplyLayout& apply);

// A refused report prints its line to standard error and answers
// "PANE_LAYOUT_INVALID_METRICS"; an accepted one stays stored when the application fails.
Status pane_layout_set_metrics(std::string_view window_label, NativeWebviewLayoutManager& manager,
                               const LayoutMetrics& metrics, const ApplyLayout& apply);

// `native`: the hosting mode (PaneHosting::native).
Result<bool> pane_layout_is_native(std::string_view window_label, bool native);

// The layout computed afresh for the calling window; the applied values are not reported.
Result<OrderedJson> pane_layout_debug_state(std::string_view window_label,
                                            NativeWebviewLayoutManager& manager, bool native,
                                            const ReadWindow& read_window);

}  // namespace mirevo_web::native_layout
