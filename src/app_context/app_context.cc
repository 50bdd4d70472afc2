/*
 * Assembles the window shell's application context from generated build data: the config, the
 * package info, the window icon, the optional global API scripts, the embedded assets and the
 * access policy. The version text is parsed once, and that one parsed value goes into both the
 * config and the package info; a version that fails to parse aborts the process.
 */
#include "app_context/app_context.h"

#include <cstdlib>
#include <string>

#include "app_context/generated.h"
#include "base/eprint.h"

namespace mirevo_web::app_context {

window_shell::AppContext build_app_context(EmbeddedAssetTable assets) {
  window_shell::AppContext context;
  context.config = generated::app_config();
  // The generator refuses a version that does not parse, so this holds for every build.
  const auto version = window_shell::parse_semantic_version(context.config.version_text);
  if (!version) {
    eprint_line("[desktop] 应用版本无法解析: " + context.config.version_text);
    std::abort();
  }
  context.config.version = *version;

  context.package_info = generated::package_info();
  context.package_info.version = *version;

  const generated::IconPixels icon = generated::window_icon();
  // The icon's RGBA bytes are copied into a vector the context owns.
  context.default_window_icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  context.default_window_icon.width = icon.width;
  context.default_window_icon.height = icon.height;

  // The core, dialog and opener scripts are added only when the config asks for the global script
  // API; otherwise the list stays empty.
  if (context.config.global_script_api) {
    context.global_api_scripts = {window_shell::core_api_script(),
                                  window_shell::dialog_api_script(),
                                  window_shell::opener_api_script()};
  }
  context.assets = as_asset_source(assets);
  context.access_policy = generated::access_policy();
  return context;
}

std::string package_name() { return generated::package_info().name; }

}  // namespace mirevo_web::app_context
