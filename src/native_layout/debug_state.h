// The answer of pane_layout_debug_state: members in a fixed order, so it is an ordered object.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "native_layout/geometry.h"

namespace mirevo_web::native_layout {

using OrderedJson = nlohmann::ordered_json;

// {"mode","metrics","contentSlot","windowWidth","windowHeight","nativeEnabled","paneCount"};
// a number that is not finite (or a member that is none) is null.
OrderedJson layout_debug_state_json(LayoutMode mode, const LayoutMetrics& metrics,
                                    const std::optional<LayoutRect>& content_slot, double width,
                                    double height, bool native_enabled, size_t pane_count);

}  // namespace mirevo_web::native_layout
