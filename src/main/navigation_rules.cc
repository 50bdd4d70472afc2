#include "main/navigation_rules.h"

#include <array>
#include <cstdint>

#include "base/text.h"
#include "window_shell/names.h"

namespace mirevo_web {
namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_alias_origin(std::string_view origin) {
  using window_shell::kLocalhostAliasHost;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + kLocalhostAliasHost.size() &&
        starts_with_bytes(origin, scheme) && origin.substr(scheme.size()) == kLocalhostAliasHost) {
      return true;
    }
  }
  return false;
}

// Loopback hosts other than the one origin we started are other people's services.
NavigationClass classify_host(const url::Url& parsed) {
  switch (url::host_kind(parsed)) {
    case url::HostKind::None:
      return NavigationClass::Refuse;
    case url::HostKind::Domain: {
      auto name = url::domain(parsed);
      if (name && equals_ignoring_ascii_case(*name, "localhost")) return NavigationClass::Refuse;
      return NavigationClass::OpenExternal;
    }
    case url::HostKind::Ipv4: {
      auto address = url::ipv4(parsed);
      if (address && (*address >> 24) == 127) return NavigationClass::Refuse;
      return NavigationClass::OpenExternal;
    }
    case url::HostKind::Ipv6: {
      constexpr std::array<uint16_t, 8> kLoopback{0, 0, 0, 0, 0, 0, 0, 1};
      auto address = url::ipv6(parsed);
      if (address && *address == kLoopback) return NavigationClass::Refuse;
      return NavigationClass::OpenExternal;
    }
  }
  return NavigationClass::Refuse;
}

}  // namespace

std::optional<std::string> url_origin_text(const std::optional<url::Url>& url) {
  if (!url) return std::nullopt;
  return url::origin_text(*url);
}

NavigationClass classify_navigation_url(std::string_view url,
                                        const std::optional<std::string>& remembered) {
  if (starts_with_bytes(url, window_shell::kAppSchemePrefix) ||
      starts_with_bytes(url, window_shell::kAssetSchemePrefix)) {
    return NavigationClass::Allow;
  }
  if (url == "about:blank" || url == "about:srcdoc") return NavigationClass::Allow;

  auto parsed = url::parse(url);
  if (!parsed) return NavigationClass::Refuse;
  std::string origin = url::origin_text(*parsed);
  if (is_alias_origin(origin)) return NavigationClass::Allow;
  if (remembered && origin == *remembered) return NavigationClass::Allow;
  if (parsed->scheme != "http" && parsed->scheme != "https") return NavigationClass::Refuse;
  return classify_host(*parsed);
}

}  // namespace mirevo_web
