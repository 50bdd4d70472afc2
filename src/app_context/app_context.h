// The application record handed whole to the window shell, filled from build-time constants.
#pragma once

#include <string>

#include "app_context/embedded_assets.h"
#include "window_shell/context.h"

namespace mirevo_web::app_context {

// Configuration, package information, window icon, global script APIs, the asset table
// (moved in) and the access policy. Same record on every call; cannot fail.
window_shell::AppContext build_app_context(EmbeddedAssetTable assets);

// The package name alone (the record's `package_info.name`), cheap enough for before the
// application is built.
std::string package_name();

}  // namespace mirevo_web::app_context
