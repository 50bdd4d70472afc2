/*
 * Builds the hosting mode from the native child-webview switch as it reads at this call.
 */
#include "pane_common/hosting.h"

#include "pane_common/switches.h"

namespace mirevo_web::pane_common {

PaneHosting pane_hosting_from_environment() { return PaneHosting{native_child_webviews_enabled()}; }

}  // namespace mirevo_web::pane_common
