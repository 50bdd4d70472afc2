#include "window_shell/access_policy.h"

#include <optional>
#include <string>

#include "url/url.h"
#include "window_shell/testing.h"

namespace mirevo_web::window_shell {
namespace {

// A remote context as written in a capability: "<scheme>://<host>[:<port>][/<path>]", where the
// port may be "*" (any, the default one included) and the path a glob ("/*": any path).
struct RemotePattern {
  std::string_view scheme;
  std::string_view hostname;
  std::optional<std::string_view> port;  // none: the scheme's default port only
  std::string_view pathname;             // "/" when the pattern has no path
};

std::optional<RemotePattern> split_remote_pattern(std::string_view pattern) {
  const size_t separator = pattern.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::nullopt;
  }
  RemotePattern parts;
  parts.scheme = pattern.substr(0, separator);
  std::string_view rest = pattern.substr(separator + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.pathname = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // A bracketed IPv6 host keeps its colons; the port colon comes after the bracket.
  const size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t colon = authority.find(':', host_end);
  parts.hostname = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    parts.port = authority.substr(colon + 1);
  }
  if (parts.hostname.empty()) {
    return std::nullopt;
  }
  return parts;
}

bool remote_context_matches(std::string_view context, std::string_view page_url) {
  const auto pattern = split_remote_pattern(context);
  if (!pattern) {
    return false;
  }
  const auto page = url::parse(page_url);
  if (!page) {
    return false;
  }
  // Parsed, so the page's parts are canonical: lower-case scheme and host, default port left out.
  if (page->scheme != pattern->scheme || url::hostname(*page) != pattern->hostname) {
    return false;
  }
  if (pattern->port && *pattern->port != "*" && url::port_text(*page) != *pattern->port) {
    return false;
  }
  if (!pattern->port && !url::port_text(*page).empty()) {
    return false;
  }
  return label_pattern_matches(pattern->pathname, url::pathname(*page));
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (label_pattern_matches(pattern, label)) {
      return true;
    }
  }
  return false;
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  return context_matches(grant.context, caller.page) &&
         (any_pattern_matches(grant.webview_patterns, caller.webview_label) ||
          any_pattern_matches(grant.window_patterns, caller.window_label));
}

}  // namespace

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  // Greedy glob with one backtrack point: on a mismatch, let the last '*' take one more byte.
  size_t p = 0;
  size_t l = 0;
  std::optional<size_t> star;
  size_t star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star) {
      p = *star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool context_matches(std::string_view context, const CallerPage& page) {
  if (context == kLocalContext) {
    return page.local;
  }
  return !page.local && remote_context_matches(context, page.origin);
}

Result<std::vector<CommandGrant>> admit_call(const AccessPolicy& policy, std::string_view key,
                                             const Caller& caller) {
  const std::string command(key);
  if (auto denied = policy.denied.find(command); denied != policy.denied.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (grant_matches(grant, caller)) {
        return unexpected(refusal_text(key));
      }
    }
  }
  std::vector<CommandGrant> matches;
  if (auto allowed = policy.allowed.find(command); allowed != policy.allowed.end()) {
    for (const CommandGrant& grant : allowed->second) {
      if (grant_matches(grant, caller)) {
        matches.push_back(grant);
      }
    }
  }
  if (matches.empty()) {
    return unexpected(refusal_text(key));
  }
  return matches;
}

}  // namespace mirevo_web::window_shell
