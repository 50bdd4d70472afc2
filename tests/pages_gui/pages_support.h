// The real application in this test process: a staged install, its environment, the host page,
// page-side command calls, captured standard error and screenshots of window "main".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/process.h"
#include "main/early_unpack.h"
#include "support/shell_run.h"
#include "support/stderr_capture.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {

enum class HostingMode { Native, SeparateWindows };

// Sets the variables the shell reads for one run over `install`: a port block of its own, the
// runtime root, browsing data and cache inside the install (the data home stays as it is without
// `own_data_home`), the hosting switch, no layout diagnostics, no fixed shell token.
void use_install_environment(const Install& install, HostingMode mode, bool own_data_home = true);

struct RealRun {
  int exit_code = -1;
  int exit_events = 0;  // final Exit run events seen
};

// Builds the real application over `install` and runs it with the real run-event handler;
// `body` runs on its own thread. The app is asked to exit when `body` returns, unless it has.
// `early_unpack` goes to the first start-up run, as main() hands over its own.
RealRun run_real_app(const Install& install,
                     const std::function<void(const window_shell::AppHandle&)>& body,
                     std::atomic<int>* exit_events = nullptr,
                     std::optional<EarlyUnpack> early_unpack = std::nullopt);

// The host page: "main-host" in native mode, "main" otherwise.
window_shell::WebviewRef host_webview(const window_shell::AppHandle& app, HostingMode mode);

// Waits until window "main" and its host page exist and the page has finished its first load.
bool wait_for_host(const window_shell::AppHandle& app, HostingMode mode, int timeout_ms = 15000);

// Waits until the host page shows the local server's user interface; answers its origin.
std::optional<std::string> wait_for_server_page(const window_shell::WebviewRef& host,
                                                int timeout_ms = 30000);

// Calls `command` from the page with `args_js` (a script expression); answers the page's view
// of the answer as JSON text: {"ok":value} or {"err":text}.
std::string invoke_from_page(const window_shell::WebviewRef& webview, const std::string& command,
                             const std::string& args_js = "{}", int timeout_ms = 15000);
// The same call started without waiting; read its answer later with `invoke_answer`.
int invoke_later(const window_shell::WebviewRef& webview, const std::string& command,
                 const std::string& args_js = "{}");
std::string invoke_answer(const window_shell::WebviewRef& webview, int id, int timeout_ms = 15000);

// Window "main" as it is on screen, saved as PNG under <build>/screenshots/.
std::optional<std::filesystem::path> save_main_window_png(const window_shell::AppHandle& app,
                                                          const std::string& name);

// One pixel of window "main" as it is on screen (logical coordinates are not applied).
std::optional<window_shell::Rgba> main_window_pixel(const window_shell::AppHandle& app, int x,
                                                    int y);

// The background colour that the toolkit's style gives the window.
std::optional<window_shell::Rgba> window_style_background(const window_shell::AppHandle& app,
                                                          const std::string& label);

// What the webview itself was given, read from the toolkit.
std::optional<window_shell::Rgba> webview_background(const window_shell::AppHandle& app,
                                                     const std::string& label);
bool webview_developer_extras(const window_shell::AppHandle& app, const std::string& label);

// A node script of tests/pages_gui that prints its port on its first line; ended with SIGTERM.
struct PageServer {
  SpawnedProcess process;
  uint16_t port = 0;
  PageServer() = default;
  PageServer(PageServer&&) = default;
  ~PageServer();
};
std::optional<PageServer> start_page_server(const std::string& script);

}  // namespace mirevo_web::testing
