// The real application run inside the test process: a fresh staged installation, the shell's
// own setup hook and run-event handler, and the test body on a thread of its own. The test
// process is the shell, so the servers it starts carry MIREVO_WEB_SHELL_PID=getpid().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "support/gui_harness.h"
#include "support/shell_run.h"
#include "support/stderr_capture.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {

// A first port with the shell's 20 candidates after it all free.
uint16_t free_port_range();

struct RoadInstall {
  Install install;
  uint16_t first_port = 0;
};

// A fresh installation (the demo payload, or a copy of `payload`) and the environment of one
// in-process run: the first port, the runtime root and the web data inside the installation,
// native child webviews, no stub folder, no credential or token handed down from outside.
RoadInstall prepare_road(const std::optional<std::filesystem::path>& payload = std::nullopt);

// Builds the real application for the installation and runs it with the shell's run-event
// handler; `body` runs on its own thread once the loop runs. Answers the loop's exit code, or
// -1 when the application could not be built.
int run_real_app(const RoadInstall& road, std::function<void(const window_shell::AppHandle&)> body);

// run_real_app over `road` whose `body` starts once the host page shows the demo UI of the
// road's server; a run whose page never gets there, or that ends with a code other than 0,
// fails where this was called.
void with_demo_ui(const RoadInstall& road,
                  const std::function<void(const window_shell::WebviewRef& page)>& body,
                  std::source_location where = std::source_location::current());

// Waits until the application's loop has ended on its own (the body must not ask it to).
bool wait_for_loop_end(const window_shell::AppHandle& app, int timeout_ms = 20000);

// The host page in native mode.
window_shell::WebviewRef host_page(const window_shell::AppHandle& app);
std::string server_url(uint16_t port);
bool wait_for_url(const window_shell::WebviewRef& page, const std::string& url,
                  int timeout_ms = 20000);
// The host page shows the demo UI of the server on `port`, its script has run.
bool wait_for_demo_ui(const window_shell::WebviewRef& page, uint16_t port, int timeout_ms = 20000);

// Marks the document now loaded in the page, so that a later load can be told from it.
void mark_document(const window_shell::WebviewRef& page);
// wait_for_demo_ui for a document loaded after mark_document.
bool wait_for_fresh_demo_ui(const window_shell::WebviewRef& page, uint16_t port,
                            int timeout_ms = 20000);

// The text value that `script` evaluates to, or none when it is not a string.
std::optional<std::string> eval_text(const window_shell::WebviewRef& page,
                                     const std::string& script);

// Calls `command` through the page's command bridge; answers {"ok":value} or {"err":text} as
// JSON text, or "timeout".
std::string page_invoke(const window_shell::WebviewRef& page, const std::string& command,
                        const std::string& args_js = "{}", int timeout_ms = 30000);
// The same in two steps, for calls that wait on something the test does meanwhile: the start
// answers the page's slot that the answer lands in.
std::string page_invoke_start(const window_shell::WebviewRef& page, const std::string& command,
                              const std::string& args_js = "{}");
std::string page_invoke_answer(const window_shell::WebviewRef& page, const std::string& slot,
                               int timeout_ms = 30000);
std::string ok_answer(const Json& value);
std::string err_answer(const std::string& text);

// The start page in its error state: its title and detail, or none when it did not get there.
// The shell keeps a failure until the page listens, so none is lost; with `retry_after_ms` not
// negative (and below `timeout_ms`) the page's retry button is clicked once after that long.
std::optional<std::pair<std::string, std::string>> wait_for_start_page_error(
    const window_shell::WebviewRef& page, int timeout_ms = 20000, int retry_after_ms = -1);

// A command handed straight to the shell's dispatch (as the bridge would, for `label`), with
// its answer recorded when it comes.
struct DirectCall {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<std::string>> answer;
  std::chrono::steady_clock::time_point answered_at;
  // Runs on the answering thread, before the answer is published.
  std::function<void()> on_answer;

  std::optional<Result<std::string>> wait(int timeout_ms = 30000);
};
// "ok <json>", "err <text>", or "no answer".
std::string direct_answer_text(const std::optional<Result<std::string>>& answer);
std::shared_ptr<DirectCall> dispatch_direct(const window_shell::AppHandle& app,
                                            const std::string& command, Json args = Json::object(),
                                            std::function<void()> on_answer = {});

// The servers this process started.
std::vector<pid_t> own_servers();
bool wait_gone(pid_t pid, int timeout_ms = 8000);

// The credential entry is one per keyring; tests that touch it take this lock (a file lock in
// the session's runtime directory) for their whole run and start from an empty entry.
class CredentialEntryLock {
 public:
  CredentialEntryLock();
  ~CredentialEntryLock();
  CredentialEntryLock(const CredentialEntryLock&) = delete;
  CredentialEntryLock& operator=(const CredentialEntryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace mirevo_web::testing
