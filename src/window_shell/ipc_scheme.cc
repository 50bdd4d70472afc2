// The command bridge: pages POST to ipc://localhost/<command>. The caller is named by the
// request's own webview and by the Origin header WebKit sets for the calling document, so a
// frame never borrows the grants of the page that embeds it.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

#include "base/json.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/names.h"

namespace mirevo_web::window_shell {
namespace {

struct PendingCall {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string allow_origin;
  std::weak_ptr<AppCore> core;
  std::atomic<bool> answered{false};
};

void finish(PendingCall& call, int status, const std::string& body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", call.allow_origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(call.request.get(), response.get());
}

Resolver make_resolver(std::shared_ptr<PendingCall> call) {
  return [call](Result<std::string> answer) {
    if (call->answered.exchange(true)) return;
    int status = answer ? 200 : 400;
    std::string body = answer ? *answer : json_write(Json(answer.error()));
    if (on_main_thread()) {
      finish(*call, status, body);
      return;
    }
    if (auto core = call->core.lock()) {
      post_to_main(*core, [call, status, body] { finish(*call, status, body); });
    }
  };
}

// The body WebKit hands over: what the stream holds at once is read at once, up to the first
// piece, so a small body costs no main-loop turn; the rest piece by piece with the main loop
// turning in between, so a 16 MiB body never holds the main thread for long. The pieces are
// never copied again here; the parse happens where the command runs. Done gets no body when it
// is larger than the limit.
class BodyRead {
 public:
  using Done = std::function<void(std::optional<WireBody>)>;

  static void start(WebKitURISchemeRequest* request, bool octet_stream, Done done) {
    auto* read = new BodyRead(octet_stream, std::move(done));
    read->stream_.reset(webkit_uri_scheme_request_get_http_body(request));
    if (!read->stream_ || read->read_at_hand()) return read->finish(true);
    read->next();
  }

 private:
  // Pieces from 16 KiB, doubling up to 1 MiB: small bodies cost one small buffer.
  static constexpr size_t kFirstPiece = 16 << 10;
  static constexpr size_t kLargestPiece = 1 << 20;

  BodyRead(bool octet_stream, Done done) : done_(std::move(done)) {
    body_.octet_stream = octet_stream;
  }

  // Reads what the stream holds already, up to the first piece, without a main-loop turn. True
  // when that was the whole body (the end of the stream, or an error as for every later read).
  bool read_at_hand() {
    auto* pollable = G_IS_POLLABLE_INPUT_STREAM(stream_.get())
                         ? G_POLLABLE_INPUT_STREAM(stream_.get())
                         : nullptr;
    if (pollable == nullptr || !g_pollable_input_stream_can_poll(pollable)) return false;
    start_piece();
    while (filled_ < piece_.size()) {
      GError* error = nullptr;
      gssize got = g_pollable_input_stream_read_nonblocking(
          pollable, piece_.data() + filled_, piece_.size() - filled_, nullptr, &error);
      const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (error != nullptr) g_error_free(error);
      if (would_block) return false;
      if (got <= 0) return true;
      took(got);
    }
    return false;
  }

  // Keeps the piece read so far, if any, and starts the next, larger one.
  void start_piece() {
    if (filled_ > 0) body_.pieces.push_back(std::move(piece_));
    piece_.assign(next_piece_, '\0');
    filled_ = 0;
    next_piece_ = std::min(2 * next_piece_, kLargestPiece);
  }

  void took(gssize got) {
    filled_ += static_cast<size_t>(got);
    total_ += static_cast<size_t>(got);
  }

  void next() {
    if (filled_ == piece_.size()) start_piece();
    g_input_stream_read_async(stream_.get(), piece_.data() + filled_, piece_.size() - filled_,
                              G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* read = static_cast<BodyRead*>(data);
    gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (got <= 0) return read->finish(true);
    read->took(got);
    if (read->total_ > kMaxIpcBodyBytes) return read->finish(false);
    read->next();
  }

  void finish(bool within_limit) {
    std::optional<WireBody> body;
    if (within_limit) {
      piece_.resize(filled_);
      if (filled_ > 0) body_.pieces.push_back(std::move(piece_));
      body = std::move(body_);
    }
    Done done = std::move(done_);
    delete this;
    done(std::move(body));
  }

  GObjectPtr<GInputStream> stream_;
  WireBody body_;
  std::string piece_;
  size_t filled_ = 0;
  size_t total_ = 0;
  size_t next_piece_ = kFirstPiece;
  Done done_;
};

WebviewEntry* webview_of(AppCore& core, WebKitWebView* view) {
  for (auto& [label, entry] : core.webviews) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

void dispatch(std::shared_ptr<AppCore> core, std::string command, const Caller& caller,
              std::vector<CommandGrant> grants, WireBody body, Resolver resolver) {
  Invocation call{command,         std::move(body), caller.webview_label, caller.window_label,
                  AppHandle(core), resolver,        std::move(grants)};
  if (command.starts_with("plugin:")) {
    if (!handle_shell_command(*core, call)) {
      resolver(unexpected("Command " + command + " not found"));
    }
    return;
  }
  if (!core->command_handler || !core->command_handler(std::move(call))) {
    resolver(unexpected("Command " + command + " not found"));
  }
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
  auto core = weak->lock();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";

  auto pending = std::make_shared<PendingCall>();
  pending->request = retain(request);
  pending->allow_origin = origin.empty() ? "*" : origin;
  pending->core = core;
  Resolver resolver = make_resolver(pending);

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    pending->answered = true;
    finish(*pending, 204, "");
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

  const char* content_type =
      headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  const bool octet_stream = content_type != nullptr &&
                            std::string_view(content_type).starts_with("application/octet-stream");
  (void)count_operation(testing::Operation::BodyRead, command);
  BodyRead::start(
      request, octet_stream,
      [weak = core->weak_from_this(), command = std::move(command), caller = std::move(caller),
       grants = std::move(*grants), resolver](std::optional<WireBody> body) mutable {
        auto core = weak.lock();
        if (!core) return resolver(unexpected(std::string("the application has ended")));
        if (!body) return resolver(unexpected(body_too_large_text(command)));
        dispatch(std::move(core), std::move(command), caller, std::move(grants), std::move(*body),
                 std::move(resolver));
      });
}

}  // namespace

void register_ipc_scheme(AppCore& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, "ipc", on_ipc_request, new std::weak_ptr<AppCore>(core.weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<AppCore>*>(p); });
}

}  // namespace mirevo_web::window_shell
