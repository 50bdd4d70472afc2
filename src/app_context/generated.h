// What the build-time generators write (embedded assets, window icon, configuration and
// access policy); app_context.cc and embedded_assets.cc are the only readers.
#pragma once

#include <cstdint>
#include <span>

#include "app_context/embedded_assets.h"
#include "window_shell/access_policy.h"
#include "window_shell/context.h"

namespace mirevo_web::app_context::generated {

EmbeddedAssetTable asset_table();

struct IconPixels {
  std::span<const uint8_t> rgba;  // width * height * 4 bytes, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
};
IconPixels window_icon();

// `version` is left at its default: the caller parses it from `version_text`.
window_shell::AppConfig app_config();
window_shell::PackageInfo package_info();
window_shell::AccessPolicy access_policy();

}  // namespace mirevo_web::app_context::generated
