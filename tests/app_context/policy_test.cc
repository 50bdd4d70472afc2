// The resolved access policy: its keys, grant counts, grant order and manifests.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "app_context/embedded_assets.h"

namespace mirevo_web::app_context {
namespace {

using window_shell::AccessPolicy;
using window_shell::CommandGrant;

// The five context strings that every expected grant list repeats, in this order.
const std::vector<std::string> kContexts = {"local", "http://127.0.0.1:*", "http://127.0.0.1:*/*",
                                            "http://localhost:*", "http://localhost:*/*"};
const std::vector<std::string> kHostLabels = {"main", "main-host"};
const std::vector<std::string> kPaneLabels = {"pane-*"};

// The 18 own commands that carry host grants, sorted; pane_relay_to_host is absent because only
// pane labels may call it.
const std::vector<std::string> kOwnHostCommands = {"clear_credential",
                                                   "load_credential",
                                                   "pane_layout_debug_state",
                                                   "pane_layout_is_native",
                                                   "pane_layout_set_metrics",
                                                   "pane_layout_set_mode",
                                                   "pane_relay_bind",
                                                   "pane_relay_to_guest",
                                                   "pane_relay_unbind",
                                                   "pane_webview_cleanup",
                                                   "pane_webview_hide_all",
                                                   "pane_webview_window_control",
                                                   "pane_webview_window_create",
                                                   "pick_directory",
                                                   "quit",
                                                   "retry",
                                                   "store_credential",
                                                   "sync_credential"};

// Builds one grant per context with the middle member empty and the given labels. This gives 5
// grants whose order follows kContexts.
std::vector<CommandGrant> grants_of(const std::vector<std::string>& labels) {
  std::vector<CommandGrant> grants;
  for (const std::string& context : kContexts) {
    grants.push_back({context, {}, labels});
  }
  return grants;
}

// Resolves the policy once from the embedded table and caches it for every test.
const AccessPolicy& policy() {
  static const AccessPolicy resolved = build_app_context(embedded_asset_table()).access_policy;
  return resolved;
}

// Returns the text between "plugin:" and "|": plugin:window|set_title gives window. Keys without
// the prefix give the empty string and count as the app's own. substr(7, ...) skips the seven
// characters of "plugin:". Without a "|", find returns npos, the length wraps to a huge value, and
// the rest of the key is taken.
std::string area_of(const std::string& key) {
  if (!key.starts_with("plugin:")) {
    return "";
  }
  return key.substr(7, key.find('|') - 7);
}

// The commands that a manifest's default set allows, following references into other manifests.
std::set<std::string> default_set_commands(const AccessPolicy& policy, const std::string& key) {
  // A set drops duplicates when nested default sets reach the same command.
  std::set<std::string> commands;
  // at throws for a key that is not a manifest, failing the test instead of yielding an empty set.
  const auto& manifest = policy.manifests.at(key);
  for (const std::string& entry : manifest.default_set) {
    std::string target = key;
    std::string identifier = entry;
    // An entry of the form target:identifier points into another manifest, and a bare identifier
    // stays in this one; app:default gives target app and identifier default.
    if (auto colon = entry.find(':'); colon != std::string::npos) {
      target = entry.substr(0, colon);
      identifier = entry.substr(colon + 1);
    }
    // The identifier default stands for the target's own default set, which is expanded
    // recursively.
    if (identifier == "default") {
      auto nested = default_set_commands(policy, target);
      commands.insert(nested.begin(), nested.end());
      continue;
    }
    // Any other identifier names a permission whose allow list is added, each command written as
    // plugin:target|command.
    for (const std::string& command :
         policy.manifests.at(target).permissions.at(identifier).allow) {
      commands.insert("plugin:" + target + "|" + command);
    }
  }
  return commands;
}

// 112 = 91 area commands + 2 event listen and unlisten keys + 19 own commands.
TEST(ResolvedPolicy, Has112AllowedKeysAndNothingDenied) {
  EXPECT_EQ(policy().allowed.size(), 112u);
  EXPECT_TRUE(policy().denied.empty());
  EXPECT_TRUE(policy().app_acl_present);
}

// Each own command must carry exactly the five host grants, compared as a whole list, so order and
// duplicates matter.
TEST(ResolvedPolicy, OwnHostCommandsHaveTheFiveHostGrants) {
  ASSERT_EQ(kOwnHostCommands.size(), 18u);
  for (const std::string& command : kOwnHostCommands) {
    ASSERT_TRUE(policy().allowed.contains(command)) << command;
    EXPECT_EQ(policy().allowed.at(command), grants_of(kHostLabels)) << command;
  }
}

TEST(ResolvedPolicy, PaneRelayToHostHasOnlyThePaneGrants) {
  EXPECT_EQ(policy().allowed.at("pane_relay_to_host"), grants_of(kPaneLabels));
}

// Listen and unlisten carry ten grants: the five host grants first, then the five pane grants.
TEST(ResolvedPolicy, ListenAndUnlistenHaveHostThenPaneGrants) {
  std::vector<CommandGrant> expected = grants_of(kHostLabels);
  for (const CommandGrant& grant : grants_of(kPaneLabels)) {
    expected.push_back(grant);
  }
  EXPECT_EQ(policy().allowed.at("plugin:event|listen"), expected);
  EXPECT_EQ(policy().allowed.at("plugin:event|unlisten"), expected);
}

// Counts keys per area, skipping listen and unlisten because their grants differ; event therefore
// counts 2. Every other area key must carry only the host grants. The sum is 8 + 2 + 5 + 22 + 8 +
// 1 + 12 + 4 + 29 = 91.
TEST(ResolvedPolicy, ShellCommandsByArea) {
  const std::map<std::string, size_t> expected = {{"app", 8},   {"event", 2},   {"image", 5},
                                                  {"menu", 22}, {"path", 8},    {"resources", 1},
                                                  {"tray", 12}, {"webview", 4}, {"window", 29}};
  std::map<std::string, size_t> counted;
  size_t own = 0;
  for (const auto& [key, grants] : policy().allowed) {
    const std::string area = area_of(key);
    if (area.empty()) {
      ++own;
      continue;
    }
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
      continue;
    }
    ++counted[area];
    EXPECT_EQ(grants, grants_of(kHostLabels)) << key;
  }
  EXPECT_EQ(counted, expected);
  // 19 own commands = the 18 host commands + pane_relay_to_host.
  EXPECT_EQ(own, 19u);
  size_t total = 0;
  for (const auto& [area, count] : counted) {
    total += count;
  }
  EXPECT_EQ(total, 91u);
}

// The granted area keys are exactly the commands reachable from core's default set plus set_title.
// Window's default set reaches 28 commands and set_title makes 29, the window count above.
TEST(ResolvedPolicy, ShellGrantsAreTheCoreDefaultSetAndTheTitleSetter) {
  std::set<std::string> expected = default_set_commands(policy(), "core");
  expected.insert("plugin:window|set_title");
  std::set<std::string> granted;
  for (const auto& [key, grants] : policy().allowed) {
    if (!area_of(key).empty()) {
      granted.insert(key);
    }
  }
  EXPECT_EQ(granted, expected);
  for (const char* key : {"plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                          "plugin:event|emit", "plugin:event|emit_to", "plugin:window|title",
                          "plugin:window|inner_size", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(policy().allowed.contains(key)) << key;
  }
  // Window changes and webview creation stay out of reach of every page.
  for (const char* key :
       {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|show",
        "plugin:window|hide", "plugin:window|close", "plugin:window|create",
        "plugin:webview|create_webview", "plugin:webview|create_webview_window"}) {
    EXPECT_FALSE(policy().allowed.contains(key)) << key;
  }
}

// Dialog and opener have manifests, but core's default set names neither, so none of their
// commands is granted.
TEST(ResolvedPolicy, NoDialogOrOpenerCommandIsGranted) {
  for (const auto& [key, grants] : policy().allowed) {
    EXPECT_NE(area_of(key), "dialog") << key;
    EXPECT_NE(area_of(key), "opener") << key;
  }
}

// Manifests iterate in key order, and __app-acl__ comes first because underscore sorts before
// lowercase letters in ASCII. The 343 area permissions listed below plus the own manifest's 9 give
// 352, since core has none.
TEST(Manifests, ThirteenManifestsWith352Permissions) {
  std::vector<std::string> keys;
  size_t permissions = 0;
  for (const auto& [key, manifest] : policy().manifests) {
    keys.push_back(key);
    EXPECT_EQ(manifest.key, key);
    permissions += manifest.permissions.size();
    for (const auto& [identifier, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, identifier);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "app", "core", "dialog", "event",
                                            "image", "menu", "opener", "path", "resources", "tray",
                                            "webview", "window"}));
  EXPECT_EQ(permissions, 352u);
}

// Each area pairs its permission count with the number of commands its default set reaches through
// default_set_commands.
TEST(Manifests, AreaSizesAndDefaultSets) {
  struct Area {
    const char* key;
    size_t permissions;
    size_t default_commands;
  };
  const Area areas[] = {{"app", 30, 8},    {"event", 8, 4},    {"image", 10, 5},
                        {"menu", 44, 22},  {"path", 16, 8},    {"resources", 2, 1},
                        {"tray", 24, 12},  {"webview", 36, 4}, {"window", 156, 28},
                        {"dialog", 10, 3}, {"opener", 7, 2}};
  for (const Area& area : areas) {
    const auto& manifest = policy().manifests.at(area.key);
    EXPECT_EQ(manifest.permissions.size(), area.permissions) << area.key;
    EXPECT_EQ(default_set_commands(policy(), area.key).size(), area.default_commands) << area.key;
  }
  // core owns no permissions, and its default set only refers to the other areas' default sets.
  EXPECT_TRUE(policy().manifests.at("core").permissions.empty());
  EXPECT_EQ(policy().manifests.at("core").default_set,
            (std::vector<std::string>{"app:default", "event:default", "image:default",
                                      "menu:default", "path:default", "resources:default",
                                      "tray:default", "webview:default", "window:default"}));
  EXPECT_FALSE(policy().manifests.at("window").default_set.empty());
  for (const std::string& entry : policy().manifests.at("window").default_set) {
    EXPECT_NE(entry, "allow-set-title");
  }
}

// Outside the own manifest, each permission names one command as allow-x or deny-x, and its twin
// with the other prefix must exist; allow-set-title needs deny-set-title. substr(6) or substr(5)
// strips allow- or deny-.
TEST(Manifests, EveryAreaPermissionIsAnAllowOrDenyOfOneCommand) {
  size_t scope_only = 0;
  for (const auto& [key, manifest] : policy().manifests) {
    if (key == "__app-acl__") {
      continue;
    }
    for (const auto& [identifier, permission] : manifest.permissions) {
      const size_t commands = permission.allow.size() + permission.deny.size();
      if (commands == 0) {
        ++scope_only;
        EXPECT_EQ(key, "opener");
        EXPECT_FALSE(permission.scope_allow.empty());
        continue;
      }
      EXPECT_EQ(commands, 1u) << key << ":" << identifier;
      const bool allows = !permission.allow.empty();
      EXPECT_TRUE(identifier.starts_with(allows ? "allow-" : "deny-")) << identifier;
      const std::string twin = (allows ? "deny-" : "allow-") + identifier.substr(allows ? 6 : 5);
      EXPECT_TRUE(manifest.permissions.contains(twin)) << key << ":" << identifier;
    }
  }
  // Exactly one permission, in opener, has no commands and only an allowed scope.
  EXPECT_EQ(scope_only, 1u);
}

// Nine permissions cover 1 + 1 + 1 + 11 + 1 + 1 + 1 + 1 + 1 = 19 commands. The multiset and the
// set sizes are both 19, so no command appears under two permissions.
TEST(Manifests, OwnManifestHasTheNinePermissions) {
  const auto& own = policy().manifests.at("__app-acl__");
  EXPECT_TRUE(own.default_set.empty());
  const std::map<std::string, std::vector<std::string>> expected = {
      {"allow-clear-credential", {"clear_credential"}},
      {"allow-load-credential", {"load_credential"}},
      {"allow-pane-relay-guest", {"pane_relay_to_host"}},
      {"allow-pane-relay-host",
       {"pane_relay_bind", "pane_relay_unbind", "pane_relay_to_guest", "pane_webview_hide_all",
        "pane_webview_cleanup", "pane_webview_window_create", "pane_webview_window_control",
        "pane_layout_set_mode", "pane_layout_set_metrics", "pane_layout_is_native",
        "pane_layout_debug_state"}},
      {"allow-pick-directory", {"pick_directory"}},
      {"allow-quit", {"quit"}},
      {"allow-retry", {"retry"}},
      {"allow-store-credential", {"store_credential"}},
      {"allow-sync-credential", {"sync_credential"}}};
  ASSERT_EQ(own.permissions.size(), expected.size());
  std::multiset<std::string> covered;
  for (const auto& [identifier, commands] : expected) {
    const auto& permission = own.permissions.at(identifier);
    EXPECT_EQ(permission.allow, commands) << identifier;
    EXPECT_TRUE(permission.deny.empty());
    EXPECT_TRUE(permission.scope_allow.empty());
    EXPECT_TRUE(permission.scope_deny.empty());
    covered.insert(commands.begin(), commands.end());
  }
  EXPECT_EQ(covered.size(), 19u);
  EXPECT_EQ(std::set<std::string>(covered.begin(), covered.end()).size(), 19u);
}

}  // namespace
}  // namespace mirevo_web::app_context
