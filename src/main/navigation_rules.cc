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
  // Our own scheme's pages (the asset protocol is off).
  if (starts_with_bytes(url, window_shell::kAppSchemePrefix)) return NavigationClass::Allow;
  if (url == "about:blank" || url == "about:srcdoc") return NavigationClass::Allow;

  auto parsed = url::parse(url);
  if (!parsed) return NavigationClass::Refuse;
  // Our pages come only from our own scheme: a name under localhost (shell.localhost included)
  // reaches whatever listens on the loopback ports, so it is judged like any other host.
  if (remembered && url::origin_text(*parsed) == *remembered) return NavigationClass::Allow;
  if (parsed->scheme != "http" && parsed->scheme != "https") return NavigationClass::Refuse;
  return classify_host(*parsed);
}

}  // namespace mirevo_web
