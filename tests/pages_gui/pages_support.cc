/*
 * Drives the real application from a test: use_install_environment sets the variables the shell
 * reads, then run_real_app builds the app and runs it while the test body runs on its own thread.
 * The helpers reach the host page through eval, or reach toolkit objects through call_on_main,
 * which runs a lambda on the toolkit's main thread and carries its Result back. Page-side command
 * calls are split into a start that stores the promise's outcome in window.__answers under a
 * process-wide id, and a poll that reads it back. start_page_server runs a node script and reads
 * its port from the first line it prints.
 */
#include "pages_gui/pages_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "main/application.h"
#include "main/run_events.h"
#include "support/gui_harness.h"
#include "window_shell/internal/app_core.h"

namespace mirevo_web::testing {
namespace fs = std::filesystem;
using namespace window_shell;

// Call before run_real_app. Each call also clears the debug switches and the shell token, so
// values set by an earlier test in this process do not carry over.
void use_install_environment(const Install& install, HostingMode mode, bool own_data_home) {
  // A block of ports that no parallel test uses, not merely ports free at this moment.
  setenv("MIREVO_WEB_DESKTOP_PORT", std::to_string(claim_port_range()).c_str(), 1);
  setenv("MIREVO_WEB_RUNTIME_ROOT", (install.root / "runtime").c_str(), 1);
  // The webviews' data and cache of parallel runs stay apart.
  if (own_data_home) setenv("XDG_DATA_HOME", (install.root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (install.root / "cache").c_str(), 1);
  // Native mode leaves the variable unset rather than set to a value, so the shell's default path
  // is what runs; "0" selects separate windows.
  if (mode == HostingMode::Native) {
    unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  } else {
    setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "0", 1);
  }
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
  unsetenv("MIREVO_WEB_PANE_RELAY_DEBUG");
  unsetenv("MIREVO_WEB_SHELL_TOKEN");
}

RealRun run_real_app(const Install& install, const std::function<void(const AppHandle&)>& body,
                     std::atomic<int>* exit_events, std::optional<EarlyUnpack> early_unpack) {
  RealRun run;
  auto app = build_application(install.executable(), std::move(early_unpack));
  // On a build failure the test is marked failed and a RealRun with exit_code -1 and no exit
  // events is returned; the body never runs.
  if (!app) {
    ADD_FAILURE_AT(__FILE__, __LINE__) << "build_application: " << app.error();
    return run;
  }
  // The handler is moved into run_built_app, so the count lives outside it in shared ownership and
  // is read once the run returns.
  auto exits = std::make_shared<std::atomic<int>>(0);
  RunEventHandler handler = [exits, exit_events](const AppHandle& handle, RunEvent& event) {
    // The real handler sees every event first, so the app behaves as it does under main(); only
    // Exit events are counted, both here and in the caller's optional counter.
    handle_run_event(handle, event);
    if (event.kind == RunEvent::Kind::Exit) {
      ++*exits;
      if (exit_events != nullptr) ++*exit_events;
    }
  };
  run.exit_code = run_built_app(std::move(*app), std::move(handler), body);
  run.exit_events = exits->load();
  return run;
}

WebviewRef host_webview(const AppHandle& app, HostingMode mode) {
  // The webview label comes first, then the window label: native mode hosts the page in child
  // "main-host" of window "main", while separate mode uses webview window "main" itself.
  if (mode == HostingMode::Native) return WebviewRef{app, "main-host", "main"};
  return WebviewRef{app, "main", "main"};
}

bool wait_for_host(const AppHandle& app, HostingMode mode, int timeout_ms) {
  WebviewRef host = host_webview(app, mode);
  return wait_for(
      [&] {
        // eval answers JSON text, so success reads "\"object\"" with quotes; while loading, or
        // before window.__SHELL__ exists, the && yields false or "undefined" and polling goes on.
        return eval(host, "document.readyState === 'complete' && typeof window.__SHELL__") ==
               "\"object\"";
      },
      std::chrono::milliseconds(timeout_ms));
}

std::optional<std::string> wait_for_server_page(const WebviewRef& host, int timeout_ms) {
  std::string origin;
  bool shown = wait_for(
      [&] {
        std::string answer = eval(host,
                                  "document.readyState === 'complete' && "
                                  "location.protocol === 'http:' && "
                                  "typeof window.__SHELL__ === 'object' ? location.origin : null");
        if (answer == "null" || answer.starts_with("error")) return false;
        origin = Json::parse(answer).get<std::string>();
        return true;
      },
      std::chrono::milliseconds(timeout_ms));
  if (!shown) return std::nullopt;
  return origin;
}

namespace {
// The atomic counter gives each call its own slot in window.__answers, even when calls come from
// different threads.
std::atomic<int> next_call_id{1};
}

int invoke_later(const WebviewRef& webview, const std::string& command,
                 const std::string& args_js) {
  int id = next_call_id++;
  std::string slot = "window.__answers[" + std::to_string(id) + "]";
  // The script ends with 0, so eval returns without waiting for the promise. On resolve it stores
  // {ok: v}, turning undefined into null because JSON.stringify would drop an undefined key. On
  // reject it stores {err: e}.
  eval(webview, "window.__answers = window.__answers || {}; window.__SHELL__.core.invoke(" +
                    js_text(command) + ", " + args_js + ").then(v => " + slot +
                    " = {ok: v === undefined ? null : v}, e => " + slot + " = {err: e}); 0");
  return id;
}

std::string invoke_answer(const WebviewRef& webview, int id, int timeout_ms) {
  std::string slot = "window.__answers[" + std::to_string(id) + "]";
  std::string answer;
  bool got = wait_for(
      [&] {
        // JSON.stringify gives a JS string, which eval hands back as the JSON text of that string,
        // so the answer is encoded twice.
        answer = eval(webview, "window.__answers && " + slot + " !== undefined ? JSON.stringify(" +
                                   slot + ") : null");
        return answer != "null" && !answer.starts_with("error");
      },
      std::chrono::milliseconds(timeout_ms));
  // On timeout the last raw reply goes into the message.
  if (!got) return "no answer (" + answer + ")";
  // The page's JSON text as the page saw the answer.
  Json text = Json::parse(answer, nullptr, false);
  return text.is_string() ? text.get<std::string>() : answer;
}

std::string invoke_from_page(const WebviewRef& webview, const std::string& command,
                             const std::string& args_js, int timeout_ms) {
  return invoke_answer(webview, invoke_later(webview, command, args_js), timeout_ms);
}

std::optional<fs::path> save_main_window_png(const AppHandle& app, const std::string& name) {
  fs::path dir = fs::path(MIREVO_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  fs::path file = dir / (name + ".png");
  auto saved = call_on_main<bool>(app.core(), [core = app.core_ptr(), file]() -> Result<bool> {
    WindowEntry* window = find_window(*core, "main");
    if (window == nullptr) return unexpected(std::string("no window main"));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->window));
    if (surface == nullptr) return unexpected(std::string("window main is not realised"));
    // Other tests' windows may share the screen; ours goes on top first.
    gdk_window_raise(surface);
    // Syncing after the raise makes the server handle it before the pixels are read.
    gdk_display_sync(gdk_window_get_display(surface));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                   gdk_window_get_height(surface));
    if (pixels == nullptr) return unexpected(std::string("no pixels"));
    GError* error = nullptr;
    // Only the return value decides success; the error, if any, is freed, and the captured pixbuf
    // is released either way.
    bool ok = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr) != FALSE;
    if (error != nullptr) g_error_free(error);
    g_object_unref(pixels);
    return ok;
  });
  // No window, an unrealised window, no pixels and a failed save all answer nullopt, with no
  // message.
  if (!saved || !*saved) return std::nullopt;
  return file;
}

std::optional<Rgba> main_window_pixel(const AppHandle& app, int x, int y) {
  auto color = call_on_main<Rgba>(app.core(), [core = app.core_ptr(), x, y]() -> Result<Rgba> {
    WindowEntry* window = find_window(*core, "main");
    GdkWindow* surface =
        window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window->window)) : nullptr;
    if (surface == nullptr) return unexpected(std::string("window main is not realised"));
    gdk_window_raise(surface);
    gdk_display_sync(gdk_window_get_display(surface));
    // The capture is a 1 x 1 area at the given surface coordinates. The first three bytes give
    // red, green and blue, and alpha is always reported as 255.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, x, y, 1, 1);
    if (pixels == nullptr) return unexpected(std::string("no pixels"));
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    Rgba rgba{data[0], data[1], data[2], 255};
    g_object_unref(pixels);
    return rgba;
  });
  if (!color) return std::nullopt;
  return *color;
}

std::optional<Rgba> window_style_background(const AppHandle& app, const std::string& label) {
  auto color = call_on_main<Rgba>(app.core(), [core = app.core_ptr(), label]() -> Result<Rgba> {
    WindowEntry* window = find_window(*core, label);
    if (window == nullptr) return unexpected(std::string("no window"));
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window->window));
    GdkRGBA* rgba = nullptr;
    // Answers a newly allocated GdkRGBA, or leaves the pointer null; it is freed once its parts
    // are read.
    gtk_style_context_get(style, gtk_style_context_get_state(style),
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &rgba, nullptr);
    if (rgba == nullptr) return unexpected(std::string("no background colour"));
    // Rounds each 0..1 channel to the nearest byte: 11/255 ≈ 0.0431 gives 0.0431 × 255 + 0.5 =
    // 11.5, cast to 11.
    auto byte = [](double part) { return static_cast<uint8_t>(part * 255.0 + 0.5); };
    Rgba read{byte(rgba->red), byte(rgba->green), byte(rgba->blue), byte(rgba->alpha)};
    gdk_rgba_free(rgba);
    return read;
  });
  if (!color) return std::nullopt;
  return *color;
}

std::optional<Rgba> webview_background(const AppHandle& app, const std::string& label) {
  auto color = call_on_main<Rgba>(app.core(), [core = app.core_ptr(), label]() -> Result<Rgba> {
    WebviewEntry* webview = find_webview(*core, label);
    if (webview == nullptr) return unexpected(std::string("no webview"));
    GdkRGBA rgba;
    webkit_web_view_get_background_color(webview->view, &rgba);
    auto byte = [](double part) { return static_cast<uint8_t>(part * 255.0 + 0.5); };
    return Rgba{byte(rgba.red), byte(rgba.green), byte(rgba.blue), byte(rgba.alpha)};
  });
  if (!color) return std::nullopt;
  return *color;
}

bool webview_developer_extras(const AppHandle& app, const std::string& label) {
  auto on = call_on_main<bool>(app.core(), [core = app.core_ptr(), label]() -> Result<bool> {
    WebviewEntry* webview = find_webview(*core, label);
    if (webview == nullptr) return unexpected(std::string("no webview"));
    return webkit_settings_get_enable_developer_extras(
               webkit_web_view_get_settings(webview->view)) != FALSE;
  });
  // A missing webview or a failed main-thread call reads as false, the same as tools being off.
  return on && *on;
}

PageServer::~PageServer() {
  // Only a still-valid child is signalled; waiting after SIGTERM reaps it.
  if (process.child.valid()) {
    ::kill(process.child.pid(), SIGTERM);
    (void)process.child.wait();
  }
}

std::optional<PageServer> start_page_server(const std::string& script) {
  SpawnOptions options;
  options.program = "node";
  options.args = {(fs::path(MIREVO_TEST_DIR) / "pages_gui" / script).string()};
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  if (!spawned) return std::nullopt;
  PageServer server;
  server.process = std::move(*spawned);
  std::string line;
  char byte = 0;
  while (::read(server.process.stdout_pipe.get(), &byte, 1) == 1 && byte != '\n') line += byte;
  // An empty first line answers nullopt; destroying `server` here terminates the child if it is
  // still valid.
  if (line.empty()) return std::nullopt;
  server.port = static_cast<uint16_t>(std::stoi(line));
  return server;
}

}  // namespace mirevo_web::testing
