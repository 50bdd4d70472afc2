/*
 * Turns an error code into a Status whose whole text is that code, and checks the caller's window
 * and the pane label, answering the matching code when either check fails.
 */
#include "pane_common/errors.h"

#include <string>

namespace mirevo_web::pane_common {

Status code_error(std::string_view code) { return unexpected(std::string(code)); }

Status require_host_caller(std::string_view window_label) {
  // An empty Status means the check passed.
  if (window_label == kMainLabel) return {};
  return code_error(kPaneRelayNotHost);
}

bool has_pane_prefix(std::string_view label) {
  return label.size() >= kPaneLabelPrefix.size() &&
         label.substr(0, kPaneLabelPrefix.size()) == kPaneLabelPrefix;
}

Status require_pane_label(std::string_view label) {
  if (has_pane_prefix(label)) return {};
  return code_error(kPaneWebviewInvalidLabel);
}

}  // namespace mirevo_web::pane_common
