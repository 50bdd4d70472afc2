// The application record handed whole to build_app: configuration, package information, icon,
// global script API, embedded assets and the access policy. Read-only once built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window_shell/access_policy.h"

namespace mirevo_web::window_shell {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Semantic Versioning 2.0.0 text, e.g. "0.3.9"; none when it does not parse.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string content_security_policy;
  bool global_script_api = true;
  bool freeze_prototype = false;
  std::optional<std::string> gtk_application_id;  // none: every launch is its own instance
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> packaged_programs;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string target_name;
};

struct RgbaImage {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
};

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // e.g. 'sha256-...'
};

// The embedded-asset interface, as four slots. `get` answers a fresh buffer on every call.
struct AssetSource {
  std::function<void()> setup;
  std::function<std::optional<std::vector<uint8_t>>(std::string_view key)> get;
  std::function<std::vector<std::pair<std::string_view, std::span<const uint8_t>>>()> iter;
  std::function<std::vector<CspHash>(std::string_view html_key)> csp_hashes;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  RgbaImage default_window_icon;
  std::vector<std::string> global_api_scripts;
  AssetSource assets;
  AccessPolicy access_policy;
};

// The window shell's own global script APIs, in the order pages get them.
std::string core_api_script();    // defines __SHELL__ with core.invoke and event.listen/unlisten
std::string dialog_api_script();  // adds __SHELL__.dialog when __SHELL__ exists
std::string opener_api_script();  // adds __SHELL__.opener when __SHELL__ exists

}  // namespace mirevo_web::window_shell
