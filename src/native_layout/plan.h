// One layout application, split so that the window side stays thin: a pure plan (the webview
// operations in order, and what to store on success), a runner that performs them through
// callbacks and stops at the first fatal failure, and the commit. The plan and the commit alone
// are in testing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "native_layout/geometry.h"
#include "native_layout/state.h"

namespace mirevo_web::native_layout {

enum class LayoutOpKind {
  SetBounds,  // logical position and size; the size is already at least 1 x 1
  Show,
  Hide,
  Focus,
  Diagnostics,  // the slot (or no-slot) line and the webview lines, when the switch is on
};

struct LayoutOp {
  LayoutOpKind kind = LayoutOpKind::Show;
  size_t webview = 0;  // index in the listed webviews: the first one carrying `label`
  std::string label;
  LayoutRect bounds;          // SetBounds only
  bool failure_fatal = true;  // false: a failure is ignored and the run goes on
  friend bool operator==(const LayoutOp&, const LayoutOp&) = default;
};

struct LayoutPlan {
  double window_width = 0;   // W before any clamping
  double window_height = 0;  // H before any clamping
  LayoutGeometry geometry;
  bool host_changed = false;
  bool slot_changed = false;
  std::vector<std::string> webview_labels;  // the listed webviews, in list order
  std::string slot_line;                    // set when slot_changed
  std::vector<LayoutOp> ops;
  // Stored by commit_layout_plan once every fatal op has succeeded.
  std::optional<std::string> active_label;
  std::vector<std::pair<std::string, bool>> shown_updates;
};

// The webview operations, by index into the listed webviews. Their errors are display texts.
struct LayoutOpRunner {
  std::function<Status(size_t webview, const LayoutRect& bounds)> set_bounds;
  std::function<Status(size_t webview)> show;
  std::function<Status(size_t webview)> hide;
  std::function<Status(size_t webview)> focus;
  // Current bounds in logical pixels for the webview lines, or none when the query fails.
  std::function<std::optional<LayoutRect>(size_t webview)> logical_bounds;
};

// Everything after the window was found and measured: copy the state, compute, list the
// webviews, plan, run the ops in order (the first failure of a fatal op is the answer and no more
// run), and commit only on success.
Status apply_pane_layout_with(NativeWebviewLayoutManager& manager, uint32_t inner_width,
                              uint32_t inner_height, double scale_factor,
                              const std::function<std::vector<std::string>()>& list_webviews,
                              const LayoutOpRunner& runner);

}  // namespace mirevo_web::native_layout
