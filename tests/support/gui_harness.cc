/*
 * Builds test application contexts from in-memory files, with a policy that grants the listed
 * commands. It also runs applications with the GTK loop on the calling thread while a test body
 * drives them from a second thread. run_gui_test starts the body from the builder's setup hook,
 * and run_built_app starts it from an idle callback once the loop runs; both then ask for exit
 * code 0. The other helpers let a body evaluate scripts in a webview, poll them for an expected
 * JSON value, and post to the ipc scheme from inside the page.
 */
#include "support/gui_harness.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "support/common.h"
#include "window_shell/access_policy.h"
#include "window_shell/testing.h"

namespace mirevo_web::testing {

using namespace window_shell;

AssetSource memory_assets(std::map<std::string, std::string> files) {
  // The map is shared by the get and iter closures, so it outlives this call; iter's spans point
  // into its strings.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  AssetSource source;
  source.setup = [] {};
  source.get = [shared](std::string_view key) -> std::optional<std::vector<uint8_t>> {
    // Keys must match exactly as stored, leading slash included; get copies the bytes on every
    // call.
    auto found = shared->find(std::string(key));
    if (found == shared->end()) return std::nullopt;
    return std::vector<uint8_t>(found->second.begin(), found->second.end());
  };
  source.iter = [shared] {
    std::vector<std::pair<std::string_view, std::span<const uint8_t>>> all;
    for (const auto& [key, value] : *shared) {
      all.emplace_back(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()),
                                                     value.size()));
    }
    return all;
  };
  // No content-security hashes are given for any asset.
  source.csp_hashes = [](std::string_view) { return std::vector<CspHash>{}; };
  return source;
}

AccessPolicy permissive_policy(const std::vector<std::string>& commands) {
  AccessPolicy policy;
  // Each command, plus event listen and unlisten, gets one grant per context: embedded pages
  // ("local") and loopback http origins on any port, with and without a path, each with "*" as its
  // last list.
  std::vector<std::string> keys = commands;
  keys.push_back("plugin:event|listen");
  keys.push_back("plugin:event|unlisten");
  for (const std::string& key : keys) {
    for (const char* context : {"local", "http://127.0.0.1:*", "http://127.0.0.1:*/*"}) {
      policy.allowed[key].push_back(CommandGrant{context, {}, {"*"}});
    }
  }
  return policy;
}

AppContext test_context(std::map<std::string, std::string> files,
                        const std::vector<std::string>& commands) {
  AppContext context;
  context.config.product_name = "mirevo-web-test";
  context.config.version_text = "0.0.1";
  context.config.identifier = "com.dranquil.mirevo-web-test";
  context.config.global_script_api = true;
  context.package_info.name = "mirevo-web-test";
  context.global_api_scripts = {core_api_script(), dialog_api_script(), opener_api_script()};
  context.assets = memory_assets(std::move(files));
  context.access_policy = permissive_policy(commands);
  return context;
}

int run_gui_test(AppBuilder builder, AppContext context, std::function<void(const AppHandle&)> body,
                 RunEventHandler handler) {
  // The hook returns at once so the loop can start; the body runs on a detached thread and asks
  // for exit 0 when it returns.
  builder.setup([body](const AppHandle& app) -> Status {
    std::thread([app, body] {
      body(app);
      app_exit(app, 0);
    }).detach();
    return {};
  });
  auto app = build_app(std::move(builder), std::move(context));
  // When the app cannot be built the answer is -1 and the body never runs.
  if (!app) return -1;
  return run_app_until_exit(std::move(*app), std::move(handler));
}

int run_built_app(App app, RunEventHandler handler, std::function<void(const AppHandle&)> body) {
  // A stop task may still ask for the exit after this application's loop has ended.
  window_shell::testing::keep_process_when_loop_has_ended();
  AppHandle handle = app.handle();
  std::thread worker;
  // start captures worker by reference; this is sound because run_app_until_exit blocks this frame
  // until the loop ends.
  auto start = [&worker, handle, body] {
    worker = std::thread([handle, body] {
      body(handle);
      // From the main thread and only while the loop runs: app_exit on a closed loop would end
      // the test process.
      (void)run_on_main_thread(handle, [handle] {
        if (gtk_main_level() > 0) app_exit(handle, 0);
      });
    });
  };
  using Start = decltype(start);
  // An idle source fires only once the loop iterates, so the body never starts before the loop
  // runs; G_SOURCE_REMOVE makes it fire once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Start*>(data))();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  int code = run_app_until_exit(std::move(app), std::move(handler));
  // worker is joinable only if the idle callback ran; joining makes the body finish before the
  // code is answered.
  if (worker.joinable()) worker.join();
  return code;
}

std::string eval(const WebviewRef& webview, const std::string& script) {
  auto result = webview_eval(webview, script);
  return result ? *result : "error: " + result.error();
}

// Standard JSON string escaping: the text a"b becomes "a\"b" with its quotes.
std::string js_text(const std::string& text) { return json_write(Json(text)); }

bool wait_for_script(const WebviewRef& webview, const std::string& script,
                     const std::string& expected, int timeout_ms) {
  // This compares raw JSON text, so an expected string needs its quotes, e.g. js_text("ready").
  return wait_for([&] { return eval(webview, script) == expected; },
                  std::chrono::milliseconds(timeout_ms));
}

int expected_scale() {
  const char* scale = std::getenv("GDK_SCALE");
  // atoi gives 0 for a value that is not a number.
  return scale != nullptr ? std::atoi(scale) : 1;
}

std::string post_from_page(const WebviewRef& webview, const std::string& command,
                           const std::string& body_js, int timeout_ms) {
  // A process-wide counter gives each call its own slot, so answers of earlier posts never mix in;
  // the first call uses window.__posted[1].
  static std::atomic<int> next_id{1};
  const std::string slot = "window.__posted[" + std::to_string(next_id++) + "]";
  // The trailing 0 makes eval return at once instead of awaiting the fetch; the slot is filled
  // later.
  eval(webview,
       "window.__posted = window.__posted || {}; fetch('ipc://localhost/' + "
       "encodeURIComponent(" +
           js_string_literal(command) + "), {method: 'POST', body: " + body_js +
           ", headers: {'Content-Type': 'application/json'}}).then(async r => " + slot +
           " = (r.ok ? '' : 'status ' + r.status + ': ') + await r.text(), e => " + slot +
           " = 'failed: ' + e); 0");
  std::string posted = "null";
  wait_for(
      [&] {
        posted = eval(webview, slot + " ?? null");
        return posted != "null";
      },
      std::chrono::milliseconds(timeout_ms));
  Json text = Json::parse(posted, nullptr, false);
  // Only a JSON string counts as an answer; an eval error text or a timeout gives "no answer".
  return text.is_string() ? text.get<std::string>() : "no answer";
}

}  // namespace mirevo_web::testing
