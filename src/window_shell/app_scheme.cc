// The embedded-asset responder on shell://localhost/: exact keys with fallbacks, and the
// content security policy (plus the page's hashes) on every HTML page.
#include <webkit2/webkit2.h>

#include <sstream>

#include "window_shell/internal/app_core.h"
#include "window_shell/names.h"

namespace mirevo_web::window_shell {
namespace {

// Matches the key's ending case-sensitively, so "/app.JS" gets "application/octet-stream", like
// any other unknown ending.
std::string_view mime_type(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// Adds `sources` to `directive` of `policy`, creating the directive when it is absent.
std::string add_sources(const std::string& policy, std::string_view directive,
                        const std::vector<std::string>& sources) {
  // With no sources the policy comes back untouched, and a missing directive is not created
  // either.
  if (sources.empty()) return policy;
  std::vector<std::string> parts;
  std::stringstream in(policy);
  std::string part;
  bool found = false;
  // Splits on ';' and trims only spaces at each end, so " script-src 'self' " becomes "script-src
  // 'self'", named by the text before its first space; blank parts are dropped.
  while (std::getline(in, part, ';')) {
    size_t begin = part.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    part = part.substr(begin);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    std::string_view name = std::string_view(part).substr(0, part.find(' '));
    if (name == directive) {
      // Every part with this name gets the sources, so a directive written twice gains them twice.
      for (const std::string& source : sources) part += " " + source;
      found = true;
    }
    parts.push_back(part);
  }
  // An absent directive is added last, e.g. "default-src 'self'" plus script-src 'sha256-x' gives
  // "default-src 'self'; script-src 'sha256-x'".
  if (!found) {
    std::string added(directive);
    for (const std::string& source : sources) added += " " + source;
    parts.push_back(added);
  }
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : "; ") + p;
  return joined;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void answer_app_request(WebKitURISchemeRequest* request, gpointer data) {
  // The data is the weak pointer boxed by register_app_scheme; once the core is gone every request
  // is answered as not found.
  auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
  auto core = weak->lock();
  if (!core || !core->context.assets.get) return finish_not_found(request);
  const AssetSource& assets = core->context.assets;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  // When unescaping yields nothing the raw path is kept.
  GCharPtr unescaped(g_uri_unescape_string(path.c_str(), nullptr));
  if (unescaped) path = unescaped.get();
  // The empty path and "/" both become key "/index.html", and every key starts with '/'.
  if (path.empty() || path == "/") path = "index.html";
  std::string key = path.front() == '/' ? path : "/" + path;

  std::optional<std::vector<uint8_t>> body;
  // A path like "/docs" tries "/docs", then "/docs.html", then "/docs/index.html"; the first hit
  // becomes the key, which decides the type and the hashes.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if ((body = assets.get(candidate))) {
      key = candidate;
      break;
    }
  }
  // Any other miss is served the root page, as HTML.
  if (!body) {
    key = "/index.html";
    body = assets.get(key);
  }
  if (!body) return finish_not_found(request);

  std::string_view mime = mime_type(key);
  // The stream's own free callback does nothing; the heap vector is deleted through the object
  // data set below.
  auto* bytes = new std::vector<uint8_t>(std::move(*body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {}));
  // The vector lives as long as the stream.
  g_object_set_data_full(G_OBJECT(stream.get()), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); });
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
  std::string content_type(mime);
  // Text types and JSON name the charset, e.g. "text/css;charset=utf-8".
  if (mime.starts_with("text/") || mime == "application/json") content_type += ";charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given to the response replace its own, so the type is repeated for fetch() readers.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The policy goes only on HTML and only when one is configured; a fallback page takes the hashes
  // of "/index.html", since the key was replaced.
  if (mime == "text/html" && !core->context.config.content_security_policy.empty()) {
    std::vector<std::string> scripts, styles;
    if (assets.csp_hashes) {
      for (const CspHash& hash : assets.csp_hashes(key)) {
        (hash.kind == CspHash::Kind::Script ? scripts : styles).push_back(hash.source);
      }
    }
    std::string policy =
        add_sources(core->context.config.content_security_policy, "script-src", scripts);
    policy = add_sources(policy, "style-src", styles);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Every road above finishes the request last, so one that threw has not: it is answered as
// not found.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  // A false result means the answer threw before finishing, as every path in it finishes the
  // request last.
  if (!run_guarded("answering an asset request threw",
                   [&] { answer_app_request(request, data); })) {
    finish_not_found(request);
  }
}

}  // namespace

// The core is held weakly, so the context does not keep it alive; WebKit deletes the box through
// the destroy callback.
void register_app_scheme(AppCore& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, kAppScheme, on_app_request, new std::weak_ptr<AppCore>(core.weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<AppCore>*>(p); });
}

}  // namespace mirevo_web::window_shell
