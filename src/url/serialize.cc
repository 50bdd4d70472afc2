/*
 * Turns a parsed Url record back into text: the full href and the URL API's per-component getters.
 * append_path and append_host_and_port are shared by href and the getters, so a component reads
 * the same in both. origin_text calls itself once on the URL parsed from a blob: URL's path.
 */
#include "url/internal.h"

namespace mirevo_web::url {
namespace {

void append_path(std::string& out, const Url& url) {
  if (url.opaque_path) {
    out += *url.opaque_path;
    return;
  }
  for (const std::string& segment : url.path) {
    out.push_back('/');
    out += segment;
  }
}

void append_host_and_port(std::string& out, const Url& url) {
  out += host_serialized(*url.host);
  if (url.port) {
    out.push_back(':');
    out += std::to_string(*url.port);
  }
}

bool is_http_like(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string href(const Url& url) {
  std::string out = url.scheme;
  out.push_back(':');
  if (url.host) {
    out += "//";
    // Userinfo is written only when one part is non-empty; an empty username with password "p"
    // gives "//:p@".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out.push_back(':');
        out += url.password;
      }
      out.push_back('@');
    }
    append_host_and_port(out, url);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    out += "/.";  // keeps "//x" in the path from reading as an authority
  }
  append_path(out, url);
  if (url.query) {
    out.push_back('?');
    out += *url.query;
  }
  if (url.fragment) {
    out.push_back('#');
    out += *url.fragment;
  }
  return out;
}

std::string protocol(const Url& url) { return url.scheme + ":"; }

std::string host_text(const Url& url) {
  if (!url.host) return {};
  std::string out;
  append_host_and_port(out, url);
  return out;
}

std::string hostname(const Url& url) { return url.host ? host_serialized(*url.host) : ""; }

std::string port_text(const Url& url) { return url.port ? std::to_string(*url.port) : ""; }

std::string pathname(const Url& url) {
  std::string out;
  append_path(out, url);
  return out;
}

std::string search(const Url& url) {
  // An empty query gives "", not "?", though href still writes the "?".
  return url.query && !url.query->empty() ? "?" + *url.query : "";
}

std::string hash(const Url& url) {
  return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}

std::string origin_text(const Url& url) {
  if (url.scheme == "blob") {
    auto inner = parse(pathname(url));
    if (inner && is_http_like(inner->scheme)) return origin_text(*inner);
    return "null";
  }
  // Only these schemes have tuple origins; file: is opaque here.
  if (!default_port(url.scheme) || !url.host) return "null";
  std::string out = url.scheme;
  out += "://";
  append_host_and_port(out, url);
  return out;
}

HostKind host_kind(const Url& url) {
  if (!url.host) return HostKind::None;
  switch (url.host->kind) {
    case Host::Kind::Domain:
    case Host::Kind::Opaque:
      return HostKind::Domain;
    case Host::Kind::Ipv4:
      return HostKind::Ipv4;
    case Host::Kind::Ipv6:
      return HostKind::Ipv6;
    // An empty host falls through to None, like no host at all.
    case Host::Kind::Empty:
      break;
  }
  return HostKind::None;
}

std::optional<uint32_t> ipv4(const Url& url) {
  if (url.host && url.host->kind == Host::Kind::Ipv4) return url.host->ipv4;
  return std::nullopt;
}

std::optional<std::array<uint16_t, 8>> ipv6(const Url& url) {
  if (url.host && url.host->kind == Host::Kind::Ipv6) return url.host->ipv6;
  return std::nullopt;
}

std::optional<std::string> domain(const Url& url) {
  if (host_kind(url) == HostKind::Domain) return url.host->text;
  return std::nullopt;
}

}  // namespace mirevo_web::url
