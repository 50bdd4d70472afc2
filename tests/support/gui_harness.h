// Runs a real application: the GTK loop on the test's main thread, the test body on a second
// thread that drives it through the layer, as the program's own workers do.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "support/common.h"
#include "window_shell/app.h"
#include "window_shell/context.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {

// Waits for a state with tests/support/common.h's one polling wait.
using mirevo_test::wait_for;

// An asset source over in-memory files (keys with a leading "/").
window_shell::AssetSource memory_assets(std::map<std::string, std::string> files);

// A policy that admits `commands` (and listening) for every webview label from the embedded
// pages and from plain-http loopback pages.
window_shell::AccessPolicy permissive_policy(const std::vector<std::string>& commands);

window_shell::AppContext test_context(std::map<std::string, std::string> files,
                                      const std::vector<std::string>& commands);

// Builds and runs the app; `body` runs on its own thread once setup is done, and the app exits
// with code 0 when it returns (unless it already asked to exit). Answers the exit code.
int run_gui_test(window_shell::AppBuilder builder, window_shell::AppContext context,
                 std::function<void(const window_shell::AppHandle&)> body,
                 window_shell::RunEventHandler handler = {});

// Runs an application that was built elsewhere (the real one brings its own setup hook): the
// loop on this thread, `body` on a thread of its own started once the loop runs. When `body`
// returns the app is asked to exit with 0, unless its loop has ended already. Answers the exit
// code; `body` has finished by then.
int run_built_app(window_shell::App app, window_shell::RunEventHandler handler,
                  std::function<void(const window_shell::AppHandle&)> body);

// Polls `script` in the webview until it evaluates to JSON `expected` (default 10 s).
bool wait_for_script(const window_shell::WebviewRef& webview, const std::string& script,
                     const std::string& expected, int timeout_ms = 10000);
// Evaluates `script`; answers its JSON text, or "error: ..." when it failed.
std::string eval(const window_shell::WebviewRef& webview, const std::string& script);
// `text` as JSON: a JavaScript string literal for a script, and what eval answers for a script
// whose value is that text.
std::string js_text(const std::string& text);
// POSTs the body text that `body_js` (a script) gives to ipc://localhost/<command> from the
// page, as a page could without the page API (so any bytes, any depth); answers the response
// text, "status <n>: <text>" when the status is not 2xx, or "failed: ..." / "no answer".
std::string post_from_page(const window_shell::WebviewRef& webview, const std::string& command,
                           const std::string& body_js, int timeout_ms = 20000);

// The scale factor that GDK_SCALE asks the windows for (1 when it is unset).
int expected_scale();

}  // namespace mirevo_web::testing
