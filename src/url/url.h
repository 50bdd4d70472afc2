// URL records as web content sees them: parsing (with an optional base), serialisation, the
// getters of the URL API, and origins. Hosts go through UTS #46 with Unicode's own data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirevo_web::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;  // the ASCII domain or the percent-encoded opaque host; empty otherwise
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};

  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<Host> host;       // none: no host at all (e.g. "mailto:x", "/x" under "sc:/y")
  std::optional<uint16_t> port;   // none when absent or equal to the scheme's default
  std::vector<std::string> path;  // segments; unused when opaque_path is set
  std::optional<std::string> opaque_path;  // set for URLs like "about:blank" or "data:,x"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const Url&) const = default;
};

// Parses `input` (any bytes; invalid UTF-8 is decoded lossily) against `base`.
// The error says why, e.g. "invalid IPv4 address" or "relative URL without a base".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

bool is_special(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);

std::string href(const Url& url);
std::string host_serialized(const Host& host);

// The URL API getters.
std::string protocol(const Url& url);   // "http:"
std::string host_text(const Url& url);  // "example.com:8080"
std::string hostname(const Url& url);   // "example.com", "[::1]"
std::string port_text(const Url& url);  // "" when default or absent
std::string pathname(const Url& url);
std::string search(const Url& url);  // "" or "?q"
std::string hash(const Url& url);    // "" or "#f"

// "scheme://host[:port]", or "null" for an opaque origin. blob: URLs take the origin of the
// http(s) URL they wrap.
std::string origin_text(const Url& url);

enum class HostKind { None, Domain, Ipv4, Ipv6 };

// Domains of special URLs and opaque hosts of other URLs are Domain; no host or an empty
// host is None.
HostKind host_kind(const Url& url);
std::optional<uint32_t> ipv4(const Url& url);
std::optional<std::array<uint16_t, 8>> ipv6(const Url& url);
std::optional<std::string> domain(const Url& url);  // the domain or opaque host text

}  // namespace mirevo_web::url
