// The command bridge: pages POST to ipc://localhost/<command>. The caller is named by the
// request's own webview and by the Origin header WebKit sets for the calling document, so a
// frame never borrows the grants of the page that embeds it. A call from a page that is not
// embedded also needs the program's own word (the builder's remote-call check), when it arrives
// and again when it is handed to its handler. Admitted calls join their page's line (ipc_line.h)
// and are answered over HTTP (ipc_answer.h).
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/internal/ipc_answer.h"
#include "window_shell/internal/ipc_line.h"
#include "window_shell/names.h"

namespace mirevo_web::window_shell {
namespace {

WebviewEntry* webview_of(AppCore& core, WebKitWebView* view) {
  for (auto& [label, entry] : core.webviews) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

void take_ipc_request(WebKitURISchemeRequest* request, IpcLines& lines,
                      std::shared_ptr<IpcAnswer>& answer) {
  auto core = lines.core();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";

  answer = std::make_shared<IpcAnswer>();
  answer->request = retain(request);
  answer->allow_origin = origin.empty() ? "*" : origin;
  answer->core = core;
  Resolver resolver = answer_resolver(answer);

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    answer->answered = true;
    send_answer(*answer, 204, "");
    return;
  }
  if (!core) return resolver(unexpected(std::string("the application has ended")));

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  GCharPtr unescaped(g_uri_unescape_string(path.c_str(), nullptr));
  std::string command = unescaped ? unescaped.get() : path;

  WebviewEntry* webview = webview_of(*core, webkit_uri_scheme_request_get_web_view(request));
  if (webview == nullptr) return resolver(unexpected(std::string("unknown calling webview")));

  Caller caller;
  caller.webview_label = webview->label;
  caller.window_label = webview->window_label;
  caller.page.local = origin == kAppOrigin;
  caller.page.origin = caller.page.local ? "" : origin;
  auto grants = admit_call(core->context.access_policy, command, caller);
  if (!grants) return resolver(unexpected(grants.error()));
  if (!remote_call_admitted(*core, caller)) return resolver(unexpected(refusal_text(command)));

  const char* content_type =
      headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  const bool octet_stream = content_type != nullptr &&
                            std::string_view(content_type).starts_with("application/octet-stream");
  lines.add(IpcCall{std::move(command), std::move(caller), std::move(*grants), std::move(resolver),
                    retain(request), octet_stream});
}

// A call whose taking threw is answered at once, unless it has been answered already.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  std::shared_ptr<IpcAnswer> answer;
  if (run_guarded("taking a command call threw", [&] {
        // The lines stay while their call is taken, whatever a handler does.
        const std::shared_ptr<IpcLines> lines = *static_cast<std::shared_ptr<IpcLines>*>(data);
        take_ipc_request(request, *lines, answer);
      })) {
    return;
  }
  if (answer && answer->answered.exchange(true)) return;
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the call failed"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

void register_ipc_scheme(AppCore& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, kIpcScheme, on_ipc_request,
      new std::shared_ptr<IpcLines>(std::make_shared<IpcLines>(core.weak_from_this())),
      [](gpointer lines) { delete static_cast<std::shared_ptr<IpcLines>*>(lines); });
}

}  // namespace mirevo_web::window_shell
