// Webview construction: per-webview scripts, the navigation hook and the documents it commits;
// forgetting a webview, and finding windows and webviews by label.
#include <webkit2/webkit2.h>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/names.h"

namespace mirevo_web::window_shell {
namespace {

// One per connected signal, owned by its closure and freed by delete_hook_context. It keeps the
// core weakly and the label rather than the entry, so a callback that arrives after either is gone
// finds nothing and does nothing.
struct HookContext {
  std::weak_ptr<AppCore> core;
  std::string label;
};

// Falls back to an empty string when WebKit gives no URI, so the hook always receives a string.
std::string request_uri(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  return uri != nullptr ? uri : "";
}

// Every navigation of the webview's frames is judged by its hook; new windows are never
// opened, whatever the hook says (it may still hand the URL to the desktop).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* context = static_cast<HookContext*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Returning FALSE leaves other decision types, such as responses, to WebKit's default
    // handling.
    return FALSE;
  }
  // A hook that throws has allowed nothing.
  bool allowed = false;
  run_guarded("a navigation hook threw", [&] {
    auto core = context->core.lock();
    WebviewEntry* entry = core ? find_webview(*core, context->label) : nullptr;
    std::string uri = request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // No core, an entry already forgotten or no hook at all each allow the navigation; only a hook
    // that returns false refuses it.
    allowed = entry == nullptr || !entry->on_navigation || entry->on_navigation(uri);
  });
  // An allowed new-window request is still ignored; only a navigation action the hook accepts is
  // used.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  // TRUE tells WebKit this handler has settled the decision.
  return TRUE;
}

// A new document has no listeners yet, and nothing still queued for the old one reaches it.
// Every main-frame load event then tells the webview's page waits.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* context = static_cast<HookContext*>(data);
  auto core = context->core.lock();
  if (!core) return;
  WebviewEntry* entry = find_webview(*core, context->label);
  if (entry == nullptr) return;
  // load_under_way follows started and finished; a commit in between leaves it set.
  if (event == WEBKIT_LOAD_STARTED) entry->load_under_way = true;
  if (event == WEBKIT_LOAD_FINISHED) entry->load_under_way = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Cleared on commit, the point where the new document takes the old one's place, rather than
    // when the load starts.
    entry->listeners.clear();
    entry->retained_handed.clear();
    page_replaced(*entry);
    const char* uri = webkit_web_view_get_uri(view);
    // commits rises on every committed main-frame load, so a reload shows up even when the URL
    // stays the same.
    ++entry->document.commits;
    run_guarded("noting a webview's document threw",
                [&] { entry->document.url = uri != nullptr ? uri : ""; });
  }
  // Runs for every load event, after the entry's state above is updated, so page waits see the new
  // load_under_way and document.
  run_guarded("a page wait threw", [&] { page_waits_on_load(*core, *entry, event); });
}

// The page is gone with its process; nothing of its load will end.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                               gpointer data) noexcept {
  auto* context = static_cast<HookContext*>(data);
  auto core = context->core.lock();
  WebviewEntry* entry = core ? find_webview(*core, context->label) : nullptr;
  if (entry == nullptr) return;
  // Cleared because no finished event will follow for that load; page waits are then told that the
  // process ended.
  entry->load_under_way = false;
  run_guarded("a page wait threw", [&] { page_waits_on_process_end(*core, *entry); });
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* context = static_cast<HookContext*>(data);
  // Only while the core is alive. forget_webview looks the entry up by label and returns at once
  // if it is already forgotten.
  if (auto core = context->core.lock()) {
    run_guarded("forgetting a webview threw", [&] { forget_webview(*core, context->label); });
  }
}

// Destroy notifier given to g_signal_connect_data; it runs when the handler is disconnected or the
// view is finalized.
void delete_hook_context(gpointer data, GClosure*) { delete static_cast<HookContext*>(data); }

// Strips every leading slash, then adds one: '//index.html' gives kAppOrigin + '/index.html', and
// an empty path gives kAppOrigin + '/'.
std::string app_url(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
  return std::string(kAppOrigin) + "/" + trimmed;
}

// Scales each channel from 0–255 to GDK's 0.0–1.0: 255 becomes 1.0 and 128 about 0.502.
GdkRGBA to_gdk(const Rgba& color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

}  // namespace

Result<WebviewEntry*> create_webview(AppCore& core, const std::string& window_label,
                                     WebviewOptions options, bool child) {
  // Labels key core.webviews, so an empty or repeated label is refused before any GTK object is
  // created.
  if (options.label.empty()) return unexpected(std::string("a webview label must not be empty"));
  if (find_webview(core, options.label) != nullptr) {
    return unexpected("a webview with label `" + options.label + "` already exists");
  }
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source, bool main_frame_only) {
    GLibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(),
                               main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                               : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  // Global API scripts are added first and into every frame; each init script picks the top frame
  // or all frames for itself.
  if (core.context.config.global_script_api) {
    for (const std::string& script : core.context.global_api_scripts) add_script(script, false);
  }
  for (const InitScript& script : options.init_scripts) {
    add_script(script.source, script.main_frame_only);
  }

  // Each webview gets its own content manager, holding the scripts above, but shares the core's
  // web context.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                                   "user-content-manager", content.get(), nullptr));
  auto entry = std::make_unique<WebviewEntry>();
  entry->label = options.label;
  entry->window_label = window_label;
  entry->view = view;
  entry->view_ref = retain(view);
  entry->on_navigation = std::move(options.on_navigation);
  entry->child = child;
  if (options.background) {
    GdkRGBA color = to_gdk(*options.background);
    webkit_web_view_set_background_color(view, &color);
  }
  // Each signal gets its own HookContext, because each closure frees its own data when it is
  // disconnected.
  auto hook = [&](const char* signal, GCallback callback) {
    auto* context = new HookContext{core.weak_from_this(), options.label};
    entry->signal_ids.push_back(g_signal_connect_data(view, signal, callback, context,
                                                      delete_hook_context, GConnectFlags{}));
  };
  hook("decide-policy", G_CALLBACK(on_decide_policy));
  hook("load-changed", G_CALLBACK(on_load_changed));
  hook("web-process-terminated", G_CALLBACK(on_web_process_terminated));
  hook("destroy", G_CALLBACK(on_destroy));

  // App URLs are resolved under kAppOrigin; any other kind is loaded as given.
  std::string url =
      options.url.kind == WebviewUrl::Kind::App ? app_url(options.url.value) : options.url.value;
  WebviewEntry* raw = entry.get();
  // Registered in the order list, the map and its window before loading starts, so hooks fired by
  // that load can find it by label.
  core.webview_order.push_back(options.label);
  core.webviews.emplace(options.label, std::move(entry));
  // If the window is not found, the webview is listed under no window, yet creation still
  // succeeds.
  if (WindowEntry* window = find_window(core, window_label)) {
    window->webview_labels.push_back(options.label);
  }
  webkit_web_view_load_uri(view, url.c_str());
  // The pointer stays valid until forget_webview erases the entry.
  return raw;
}

void forget_webview(AppCore& core, std::string label) {
  auto found = core.webviews.find(label);
  if (found == core.webviews.end()) return;
  // Moved out before erasing, so the entry lives through the cleanup below and is freed when this
  // function returns.
  std::unique_ptr<WebviewEntry> entry = std::move(found->second);
  core.webviews.erase(found);
  std::erase(core.webview_order, label);
  if (WindowEntry* window = find_window(core, entry->window_label)) {
    std::erase(window->webview_labels, label);
  }
  // Disconnecting frees each HookContext, and these handlers no longer reach the label.
  for (gulong id : entry->signal_ids) g_signal_handler_disconnect(entry->view, id);
  // Page waits are ended last, once the entry is already out of every lookup.
  end_page_waits(core, *entry);
}

WebviewEntry* find_webview(AppCore& core, const std::string& label) {
  auto found = core.webviews.find(label);
  return found == core.webviews.end() ? nullptr : found->second.get();
}

WindowEntry* find_window(AppCore& core, const std::string& label) {
  auto found = core.windows.find(label);
  return found == core.windows.end() ? nullptr : found->second.get();
}

std::string window_not_found(const std::string& label) { return "window not found: " + label; }

std::string webview_not_found(const std::string& label) { return "webview not found: " + label; }

}  // namespace mirevo_web::window_shell
