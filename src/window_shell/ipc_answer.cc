/*
 * Finishes a page's custom-scheme request with a JSON body, its status, CORS headers and no-store
 * caching. answer_resolver wraps a shared IpcAnswer in a callable that answers at most once. A
 * successful result becomes a 200 carrying the result text, and a failure becomes a 400 carrying
 * the error written as JSON. The answer is sent on the main thread, and is posted there when the
 * resolver runs elsewhere.
 */
#include "window_shell/internal/ipc_answer.h"

#include "base/json.h"
#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {

void send_answer(IpcAnswer& answer, int status, const std::string& body) {
  const GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", answer.allow_origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(answer.request.get(), response.get());
}

Resolver answer_resolver(std::shared_ptr<IpcAnswer> answer) {
  return [answer = std::move(answer)](Result<std::string> result) {
    // exchange sets the flag and returns its previous value, so only the first call of any copy of
    // this resolver, from any thread, sends an answer; later calls return at once.
    if (answer->answered.exchange(true)) return;
    const int status = result ? 200 : 400;
    std::string body = result ? std::move(*result) : json_write(Json(result.error()));
    if (on_main_thread()) return send_answer(*answer, status, body);
    // Off the main thread the answer is posted to the main loop; once the core has gone, no answer
    // is sent.
    if (auto core = answer->core.lock()) {
      post_to_main(
          *core, [answer, status, body = std::move(body)] { send_answer(*answer, status, body); });
    }
  };
}

}  // namespace mirevo_web::window_shell
