/*
 * Runs the layout commands against the manager. Each command first refuses callers other than the
 * host window, then either validates its input, stores it and runs the injected application, or
 * reads the window through the injected reader. Because storing comes before apply(), a failed
 * application leaves the new mode or metrics in place for the next attempt.
 */
#include "native_layout/command_bodies.h"

#include <mutex>
#include <string>

#include "base/eprint.h"
#include "native_layout/diagnostics.h"
#include "pane_common/errors.h"

namespace mirevo_web::native_layout {

using pane_common::code_error;
using pane_common::require_host_caller;

Status pane_layout_set_mode(std::string_view window_label, NativeWebviewLayoutManager& manager,
                            std::string_view mode, const ApplyLayout& apply) {
  if (auto host = require_host_caller(window_label); !host) return host;
  auto parsed = layout_mode_from_wire(mode);
  if (!parsed) return code_error(pane_common::kPaneLayoutInvalidMode);
  set_layout_mode(manager, *parsed);
  return apply();
}

Status pane_layout_set_metrics(std::string_view window_label, NativeWebviewLayoutManager& manager,
                               const LayoutMetrics& metrics, const ApplyLayout& apply) {
  if (auto host = require_host_caller(window_label); !host) return host;
  // Refused metrics are logged and never stored, so the previous metrics stay in force.
  if (!metrics_acceptable(metrics)) {
    eprint_line(refused_metrics_line(metrics));
    return code_error(pane_common::kPaneLayoutInvalidMetrics);
  }
  store_layout_metrics(manager, metrics);
  return apply();
}

Result<bool> pane_layout_is_native(std::string_view window_label, bool native) {
  if (auto host = require_host_caller(window_label); !host) return unexpected(host.error());
  return native;
}

Result<OrderedJson> pane_layout_debug_state(std::string_view window_label,
                                            NativeWebviewLayoutManager& manager, bool native,
                                            const ReadWindow& read_window) {
  if (auto host = require_host_caller(window_label); !host) return unexpected(host.error());
  auto reading = read_window();
  if (!reading) return unexpected(std::move(reading).error());
  // The window is read and converted to a logical size before the lock is taken, so the window
  // call never runs while the manager mutex is held.
  auto [width, height] =
      logical_window_size(reading->inner_width, reading->inner_height, reading->scale_factor);
  std::unique_lock lock(manager.mutex);
  const NativeLayoutState& state = manager.state;
  const LayoutGeometry geometry = compute_pane_layout(state.mode, state.metrics, width, height);
  const size_t count = state.slots.size();
  const LayoutMetrics metrics = state.metrics;
  const LayoutMode mode = state.mode;
  // The geometry and the copied fields come from one locked view, so they agree with each other;
  // the JSON is built after unlocking.
  lock.unlock();
  return layout_debug_state_json(mode, metrics, geometry.content_slot, width, height, native,
                                 count);
}

}  // namespace mirevo_web::native_layout
