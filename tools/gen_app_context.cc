// Build step: turns the application configuration, the permission manifests and the
// capabilities into the generated source of the application context (configuration, package
// information and the resolved access policy).
//   gen_app_context --config <app.json> --output <.cc>
//                   (--manifest <manifest.json>)... (--capability <capability.json>)...
// Capabilities resolve in the order given; within one, grants follow its contexts' order.
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "codegen.h"

using mirevo_web::Result;
using mirevo_web::Status;
using mirevo_web::unexpected;
using mirevo_web::codegen::cpp_string_literal;
using Json = nlohmann::json;
using Texts = std::vector<std::string>;

namespace {

// The program's own manifest: its commands keep their bare names, capabilities name its
// permissions without a prefix.
constexpr std::string_view kAppManifestKey = "__app-acl__";
// The identifier that names a manifest's default set. It is read that way only when that manifest
// has no permission of its own with this identifier (see expand).
constexpr std::string_view kDefaultSet = "default";

// The allow and deny lists hold command names, and resolve turns them into grants. The scope lists
// are not used in resolving; they are copied unchanged into the generated permission rows.
struct PermissionData {
  std::string identifier;
  Texts allow, deny, scope_allow, scope_deny;
};

// Permissions are keyed by identifier. The default set holds references in the same forms that
// capabilities use, and expand resolves its bare ones against this manifest.
struct ManifestData {
  std::string key;
  std::map<std::string, PermissionData> permissions;
  Texts default_set;
};

struct CapabilityData {
  std::string identifier;
  Texts webviews, windows;
  Texts contexts;  // "local" first when on, then the remote URL patterns
  Texts permissions;
};

// The ordering lets a Grant key the std::map that numbers grants in generate. Two grants count as
// one only when their context, windows and webviews all match.
struct Grant {
  std::string context;
  Texts windows, webviews;
  bool operator<(const Grant& other) const {
    return std::tie(context, windows, webviews) <
           std::tie(other.context, other.windows, other.webviews);
  }
};

// These defaults match the ones to_config passes to Json::value, so an absent key and the default
// value give the same result.
struct Config {
  std::string product_name, version, identifier, csp, frontend_dir;
  bool global_script_api = true;
  bool freeze_prototype = false;
  std::optional<std::string> gtk_application_id;
  Texts bundle_icons, packaged_programs;
  std::string authors, description, target_name;
};

// Json accessors throw nlohmann exceptions on a wrong shape; load() turns them into values.
Texts text_list(const Json& object, const char* member) {
  Texts out;
  // An absent member gives an empty list. An item that is not a string throws from get, and load
  // catches the throw.
  if (object.contains(member)) {
    for (const Json& item : object.at(member)) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// A read failure's message passes through as it is. A parse error gets the path in front of it.
Result<Json> read_json(const std::string& path) {
  auto text = mirevo_web::codegen::read_file(path);
  if (!text) {
    return unexpected(text.error());
  }
  try {
    return Json::parse(*text);
  } catch (const Json::exception& e) {
    return unexpected(path + ": " + e.what());
  }
}

// The converter reads with at and get, which throw on a missing key or a wrong type. Only
// Json::exception is turned into an error with the path in front; any other exception still
// propagates.
template <typename T, typename F>
Result<T> load(const std::string& path, F&& convert) {
  auto json = read_json(path);
  if (!json) {
    return unexpected(json.error());
  }
  try {
    return convert(*json);
  } catch (const Json::exception& e) {
    return unexpected(path + ": " + e.what());
  }
}

ManifestData to_manifest(const Json& json) {
  ManifestData manifest;
  manifest.key = json.at("key").get<std::string>();
  // Both "default" and its "permissions" list are optional. The "permissions" array of the
  // manifest is required, and at throws without it.
  if (json.contains("default")) {
    manifest.default_set = text_list(json.at("default"), "permissions");
  }
  for (const Json& item : json.at("permissions")) {
    PermissionData permission;
    permission.identifier = item.at("identifier").get<std::string>();
    if (item.contains("commands")) {
      permission.allow = text_list(item.at("commands"), "allow");
      permission.deny = text_list(item.at("commands"), "deny");
    }
    if (item.contains("scope")) {
      permission.scope_allow = text_list(item.at("scope"), "allow");
      permission.scope_deny = text_list(item.at("scope"), "deny");
    }
    // If two entries share an identifier, the later one replaces the earlier one.
    manifest.permissions[permission.identifier] = std::move(permission);
  }
  return manifest;
}

CapabilityData to_capability(const Json& json) {
  CapabilityData capability;
  capability.identifier = json.at("identifier").get<std::string>();
  capability.webviews = text_list(json, "webviews");
  capability.windows = text_list(json, "windows");
  // "local" is placed before the remote patterns, so each command's grants from one capability
  // list the local context first.
  if (json.value("local", false)) {
    capability.contexts.emplace_back("local");
  }
  for (std::string& remote : text_list(json, "remote")) {
    capability.contexts.push_back(std::move(remote));
  }
  capability.permissions = text_list(json, "permissions");
  return capability;
}

Config to_config(const Json& json) {
  Config config;
  config.product_name = json.at("productName").get<std::string>();
  config.version = json.at("version").get<std::string>();
  config.identifier = json.at("identifier").get<std::string>();
  const Json& security = json.at("security");
  // Directives are joined with "; ". For example, ["a", "b"] becomes "a; b", and an absent or
  // empty list leaves the policy empty.
  for (const std::string& directive : text_list(security, "csp")) {
    config.csp += (config.csp.empty() ? "" : "; ") + directive;
  }
  config.freeze_prototype = security.value("freezePrototype", false);
  config.global_script_api = json.value("globalScriptApi", true);
  // An absent key and an explicit null both leave the optional empty, and generate then writes
  // std::nullopt.
  if (json.contains("gtkApplicationId") && !json.at("gtkApplicationId").is_null()) {
    config.gtk_application_id = json.at("gtkApplicationId").get<std::string>();
  }
  config.frontend_dir = json.at("frontendDir").get<std::string>();
  config.bundle_icons = text_list(json.at("bundle"), "icons");
  config.packaged_programs = text_list(json.at("bundle"), "packagedPrograms");
  const Json& package = json.at("package");
  // Authors is optional and defaults to empty. Description and targetName are required.
  config.authors = package.value("authors", "");
  config.description = package.at("description").get<std::string>();
  config.target_name = package.at("targetName").get<std::string>();
  return config;
}

bool is_semantic_version(const std::string& text) {
  // The pattern is the semantic versioning grammar: three numbers without leading zeros, an
  // optional pre-release and optional build metadata. For example, "1.0.0-alpha.1+build.7"
  // matches, while "1.0" and "1.02.0" fail. The regex is static, so it is compiled once.
  static const std::regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return std::regex_match(text, pattern);
}

using Manifests = std::map<std::string, ManifestData>;
using PermissionRef = std::pair<std::string, std::string>;  // manifest key, identifier

// Expands one reference ("<id>" of `home`, "<manifest>:<id>", or a manifest's "default" set)
// into permissions, depth first, each permission once.
Status expand(const Manifests& manifests, const std::string& reference, const std::string& home,
              std::vector<PermissionRef>& out, std::set<std::string>& open_sets) {
  // A reference without a colon names the home manifest. Otherwise it splits at the first colon,
  // so "fs:read" gives key "fs" and identifier "read", and "fs:default" gives that manifest's
  // default set.
  std::string key = home;
  std::string identifier = reference;
  if (auto colon = reference.find(':'); colon != std::string::npos) {
    key = reference.substr(0, colon);
    identifier = reference.substr(colon + 1);
  }
  auto manifest = manifests.find(key);
  if (manifest == manifests.end()) {
    return unexpected("unknown manifest \"" + key + "\" in \"" + reference + "\"");
  }
  // A real permission called "default" takes precedence over the set.
  if (identifier == kDefaultSet && !manifest->second.permissions.contains(identifier)) {
    // open_sets holds the sets now being expanded on this path. Meeting one again means a cycle,
    // for example A's default listing "B:default" while B's lists "A:default".
    if (!open_sets.insert(key).second) {
      return unexpected("default set of \"" + key + "\" includes itself");
    }
    for (const std::string& entry : manifest->second.default_set) {
      // Entries expand with this manifest as home, so bare names in a default set refer to its own
      // permissions.
      if (auto expanded = expand(manifests, entry, key, out, open_sets); !expanded) {
        return expanded;
      }
    }
    // The set is removed once it is done, so two sibling references that reach the same set are
    // not taken for a cycle; the second reach adds nothing because of the check below.
    open_sets.erase(key);
    return {};
  }
  if (!manifest->second.permissions.contains(identifier)) {
    return unexpected("unknown permission \"" + reference + "\"");
  }
  PermissionRef ref{key, identifier};
  // A linear search keeps each permission once, in the order it was first reached.
  if (std::find(out.begin(), out.end(), ref) == out.end()) {
    out.push_back(std::move(ref));
  }
  return {};
}

std::string command_key(const std::string& manifest, const std::string& command) {
  // Commands of the program's own manifest keep their bare names. Others are prefixed, for example
  // manifest "fs" and command "read" give "plugin:fs|read".
  return manifest == kAppManifestKey ? command : "plugin:" + manifest + "|" + command;
}

struct Resolved {
  // Each map is keyed by command key. The grants are in capability order, then in the context
  // order within a capability.
  std::map<std::string, std::vector<Grant>> allowed, denied;
};

Result<Resolved> resolve(const Manifests& manifests, const std::vector<CapabilityData>& caps) {
  Resolved resolved;
  for (const CapabilityData& capability : caps) {
    // The list is new for each capability. Duplicates are removed within one capability, so a
    // permission named by two capabilities grants twice.
    std::vector<PermissionRef> permissions;
    for (const std::string& reference : capability.permissions) {
      // A fresh set for each top-level reference; permissions still collects across all of the
      // capability's references.
      std::set<std::string> open_sets;
      auto expanded =
          expand(manifests, reference, std::string(kAppManifestKey), permissions, open_sets);
      if (!expanded) {
        return unexpected(capability.identifier + ": " + expanded.error());
      }
    }
    // Each command gets one grant per context. For example, local on plus one remote pattern, with
    // a permission allowing "a" and "b", gives two grants each to "a" and "b". A capability with
    // no contexts still creates the command's entry, but with no grants.
    auto grant_all = [&](const std::string& manifest, const Texts& commands,
                         std::map<std::string, std::vector<Grant>>& table) {
      for (const std::string& command : commands) {
        auto& grants = table[command_key(manifest, command)];
        for (const std::string& context : capability.contexts) {
          grants.push_back({context, capability.windows, capability.webviews});
        }
      }
    };
    for (const auto& [manifest, identifier] : permissions) {
      // The at calls are expected not to throw, because expand only outputs pairs whose manifest
      // and permission it has found.
      const PermissionData& permission = manifests.at(manifest).permissions.at(identifier);
      grant_all(manifest, permission.allow, resolved.allowed);
      grant_all(manifest, permission.deny, resolved.denied);
    }
  }
  return resolved;
}

// For example, ["a", "b"] becomes {"a", "b"}, and an empty list becomes {}.
std::string literal_list(const Texts& texts) {
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    out += (i ? ", " : "") + cpp_string_literal(texts[i]);
  }
  return out + "}";
}

std::string generate(const Config& config, const Manifests& manifests, const Resolved& resolved,
                     const std::vector<CapabilityData>& capabilities) {
  std::string out =
      "// Generated by gen_app_context from capabilities/; edit those files instead.\n"
      "#include \"app_context/generated.h\"\n\n"
      "namespace mirevo_web::app_context::generated {\nnamespace {\n\n"
      "using window_shell::CommandGrant;\n"
      "using window_shell::PermissionManifest;\n"
      "using Texts = std::vector<std::string>;\n"
      "using List = std::initializer_list<const char*>;\n\n"
      "Texts texts(List list) { return Texts(list.begin(), list.end()); }\n\n";
  // The permissions as constant rows read by one loop: a call per permission made this one
  // file a large part of the whole build's compile time.
  out +=
      "struct PermissionRow {\n"
      "  const char* manifest;\n"
      "  const char* identifier;\n"
      "  List allow, deny, scope_allow, scope_deny;\n"
      "};\n\n"
      "struct GrantRow {\n"
      "  const char* command;\n"
      "  std::initializer_list<size_t> grants;  // into the policy's grants, in order\n"
      "};\n\n"
      "const PermissionRow kPermissions[] = {\n";
  // Manifests and permissions are sorted std::maps, so the rows come out in key order whatever
  // order the --manifest options were given in.
  for (const auto& [key, manifest] : manifests) {
    for (const auto& [identifier, p] : manifest.permissions) {
      out += "    {" + cpp_string_literal(key) + ", " + cpp_string_literal(identifier) + ", " +
             literal_list(p.allow) + ", " + literal_list(p.deny) + ", " +
             literal_list(p.scope_allow) + ", " + literal_list(p.scope_deny) + "},\n";
    }
  }
  out += "};\n\n}  // namespace\n\n";

  out += "window_shell::AppConfig app_config() {\n  window_shell::AppConfig config;\n";
  out += "  config.product_name = " + cpp_string_literal(config.product_name) + ";\n";
  out += "  config.version_text = " + cpp_string_literal(config.version) + ";\n";
  out += "  config.identifier = " + cpp_string_literal(config.identifier) + ";\n";
  out += "  config.content_security_policy = " + cpp_string_literal(config.csp) + ";\n";
  out += std::string("  config.global_script_api = ") +
         (config.global_script_api ? "true" : "false") + ";\n";
  out += std::string("  config.freeze_prototype = ") +
         (config.freeze_prototype ? "true" : "false") + ";\n";
  out += "  config.gtk_application_id = " +
         (config.gtk_application_id ? cpp_string_literal(*config.gtk_application_id)
                                    : std::string("std::nullopt")) +
         ";\n";
  out += "  config.frontend_dir = " + cpp_string_literal(config.frontend_dir) + ";\n";
  out += "  config.bundle_icons = " + literal_list(config.bundle_icons) + ";\n";
  out += "  config.packaged_programs = " + literal_list(config.packaged_programs) + ";\n";
  out += "  return config;\n}\n\n";

  out += "window_shell::PackageInfo package_info() {\n  window_shell::PackageInfo info;\n";
  // The package name reuses the product name.
  out += "  info.name = " + cpp_string_literal(config.product_name) + ";\n";
  out += "  info.authors = " + cpp_string_literal(config.authors) + ";\n";
  out += "  info.description = " + cpp_string_literal(config.description) + ";\n";
  out += "  info.target_name = " + cpp_string_literal(config.target_name) + ";\n";
  out += "  return info;\n}\n\n";

  out += "window_shell::AccessPolicy access_policy() {\n  window_shell::AccessPolicy policy;\n";
  // Only each manifest's key and default set are written here. The generated loop that follows
  // fills in the permissions from kPermissions.
  for (const auto& [key, manifest] : manifests) {
    out += "  policy.manifests[" + cpp_string_literal(key) + "].key = " + cpp_string_literal(key) +
           ";\n";
    if (!manifest.default_set.empty()) {
      out += "  policy.manifests[" + cpp_string_literal(key) +
             "].default_set = " + literal_list(manifest.default_set) + ";\n";
    }
  }
  out +=
      "  for (const PermissionRow& row : kPermissions) {\n"
      "    policy.manifests[row.manifest].permissions[row.identifier] = {\n"
      "        row.identifier, texts(row.allow), texts(row.deny), texts(row.scope_allow),\n"
      "        texts(row.scope_deny)};\n"
      "  }\n";

  // Each distinct grant once, numbered in order of first use; the tables name them by number.
  std::map<Grant, size_t> grant_numbers;
  out += "  // Capabilities, in resolution order:";
  for (const CapabilityData& capability : capabilities) {
    out += " " + capability.identifier;
  }
  out += ".\n";
  std::string grant_list;
  // Grants are numbered across allowed first, then denied, each in command key order. For example,
  // allowed {"a": [G1, G2], "b": [G1]} numbers G1 as 0 and G2 as 1, and "b" then refers to 0.
  for (const auto* table : {&resolved.allowed, &resolved.denied}) {
    for (const auto& [key, command_grants] : *table) {
      for (const Grant& grant : command_grants) {
        if (grant_numbers.contains(grant)) continue;
        grant_numbers.emplace(grant, grant_numbers.size());
        grant_list += "      {" + cpp_string_literal(grant.context) + ", " +
                      literal_list(grant.windows) + ", " + literal_list(grant.webviews) + "},\n";
      }
    }
  }
  // When there are no grants no array is written, since C++ has no zero-length arrays.
  if (!grant_list.empty()) out += "  const CommandGrant grants[] = {\n" + grant_list + "  };\n";
  auto write_table = [&](const char* member,
                         const std::map<std::string, std::vector<Grant>>& table) {
    // An empty table writes nothing and leaves that policy member as it was constructed.
    if (table.empty()) return;
    out += std::string("  const GrantRow ") + member + "[] = {\n";
    for (const auto& [key, command_grants] : table) {
      out += "      {" + cpp_string_literal(key) + ", {";
      for (size_t i = 0; i < command_grants.size(); ++i) {
        // Every grant in both tables was numbered above, so at finds each one.
        out += (i ? ", " : "") + std::to_string(grant_numbers.at(command_grants[i]));
      }
      out += "}},\n";
    }
    out += "  };\n";
    // The generated loop appends grants[n] in the recorded order, which rebuilds the per-command
    // order that resolve produced.
    out += std::string("  for (const GrantRow& row : ") + member + ") {\n" +
           "    for (size_t grant : row.grants) policy." + member +
           "[row.command].push_back(grants[grant]);\n  }\n";
  };
  write_table("allowed", resolved.allowed);
  write_table("denied", resolved.denied);
  // This is true only when a manifest keyed with the program's own key was given.
  out += std::string("  policy.app_acl_present = ") +
         (manifests.contains(std::string(kAppManifestKey)) ? "true" : "false") + ";\n";
  out += "  return policy;\n}\n\n}  // namespace mirevo_web::app_context::generated\n";
  return out;
}

Status run(int argc, char** argv) {
  std::string config_path, output_path;
  Texts manifest_paths, capability_paths;
  // Arguments are read in option-value pairs. An option with no value after it is left out of the
  // loop and caught by the argc check below. For example, "--config a --output" gives argc 4,
  // which is even, so the usage error is returned.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--config") {
      config_path = argv[i + 1];
    } else if (option == "--output") {
      output_path = argv[i + 1];
    } else if (option == "--manifest") {
      manifest_paths.emplace_back(argv[i + 1]);
    } else if (option == "--capability") {
      capability_paths.emplace_back(argv[i + 1]);
    } else {
      // An unknown option is reported before the usage check.
      return unexpected("unknown option " + std::string(option));
    }
  }
  if (argc % 2 == 0 || config_path.empty() || output_path.empty()) {
    return unexpected(std::string(
        "usage: gen_app_context --config <app.json> --output <.cc> [--manifest <json>]... "
        "[--capability <json>]..."));
  }
  auto config = load<Config>(config_path, to_config);
  if (!config) {
    return unexpected(config.error());
  }
  // The version must pass is_semantic_version before any manifest is read.
  if (!is_semantic_version(config->version)) {
    return unexpected(config_path + ": version \"" + config->version + "\" is no semantic version");
  }
  Manifests manifests;
  for (const std::string& path : manifest_paths) {
    auto manifest = load<ManifestData>(path, to_manifest);
    if (!manifest) {
      return unexpected(manifest.error());
    }
    // A key may appear once across all manifests, whichever files they come from.
    if (manifests.contains(manifest->key)) {
      return unexpected(path + ": manifest \"" + manifest->key + "\" appears twice");
    }
    // The key is copied so the stored ManifestData keeps its own key. Moving that member into the
    // map key would leave it moved-from.
    std::string key = manifest->key;
    manifests.emplace(std::move(key), std::move(*manifest));
  }
  std::vector<CapabilityData> capabilities;
  for (const std::string& path : capability_paths) {
    auto capability = load<CapabilityData>(path, to_capability);
    if (!capability) {
      return unexpected(capability.error());
    }
    capabilities.push_back(std::move(*capability));
  }
  // Resolution runs after every manifest is loaded, since any capability may name any manifest.
  auto resolved = resolve(manifests, capabilities);
  if (!resolved) {
    return unexpected(resolved.error());
  }
  // The output is written only after every input has loaded and resolved. write_file's temporary
  // rename means a failure leaves no partial file.
  return mirevo_web::codegen::write_file(output_path,
                                         generate(*config, manifests, *resolved, capabilities));
}

}  // namespace

int main(int argc, char** argv) {
  auto status = run(argc, argv);
  if (!status) {
    // Errors are printed with the tool's name in front, and the exit code is 1.
    std::fprintf(stderr, "gen_app_context: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
