// The application record handed whole to the window shell, filled from build-time constants.
#pragma once

#include "app_context/embedded_assets.h"
#include "window_shell/context.h"

namespace mirevo_web::app_context {

// Configuration, package information, window icon, global script APIs, the asset table
// (moved in) and the access policy. Same record on every call; cannot fail.
window_shell::AppContext build_app_context(EmbeddedAssetTable assets);

}  // namespace mirevo_web::app_context
