// Who may call which command: grants per command key, checked before any handler runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirevo_web::window_shell {

inline constexpr std::string_view kLocalContext = "local";

struct CommandGrant {
  std::string context;  // "local", or a remote URL pattern such as "http://127.0.0.1:*"
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
};

struct PermissionManifest {
  std::string key;
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;  // own identifiers, or "<manifest>:<identifier>"
};

struct AccessPolicy {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool app_acl_present = true;
};

// The page that made a call: local (served from our embedded scheme) or a remote origin text.
struct CallerPage {
  bool local = false;
  std::string origin;  // e.g. "http://127.0.0.1:31415"; empty when local
};

struct Caller {
  std::string webview_label;
  std::string window_label;
  CallerPage page;
};

// The refusal a page gets for a call it may not make: "Command {key} not allowed by ACL".
std::string refusal_text(std::string_view key);

// The matching grants, or the refusal.
Result<std::vector<CommandGrant>> admit_call(const AccessPolicy& policy, std::string_view key,
                                             const Caller& caller);

}  // namespace mirevo_web::window_shell
