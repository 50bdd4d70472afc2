/*
 * Shared harness for the road GUI tests. prepare_road gives each test a fresh install, its own
 * port range and its own environment. run_real_app and with_demo_ui then run the real application
 * and hand a body its handle, while the wait_for_* helpers poll the page by script until it
 * reaches a state. Page commands are started by page_invoke_start, which stores the promise
 * outcome in a window global, and read by page_invoke_answer, which polls that global.
 * dispatch_direct instead posts an Invocation to the dispatch on the main thread and collects its
 * answer in a DirectCall, and CredentialEntryLock serialises credential tests across processes
 * with a file lock.
 */
#include "road_gui/road_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "credential_store/credential_store.h"
#include "main/application.h"
#include "main/dispatch.h"
#include "main/run_events.h"
#include "support/common.h"
#include "watchdog/watchdog.h"
#include "window_shell/events.h"
#include "window_shell/invoke.h"
#include "window_shell/testing.h"

namespace mirevo_web::testing {
namespace fs = std::filesystem;
using window_shell::AppHandle;
using window_shell::WebviewRef;

namespace {
// This process is the shell, so it gets the shell's watchdog, started as the shell's entry does
// while the process is still single-threaded.
[[maybe_unused]] const bool watchdog_started = [] {
  // The watchdog is started during static initialisation, before gtest or any test starts another
  // thread.
  watchdog::start_watchdog();
  return true;
}();
}  // namespace

uint16_t free_port_range() { return claim_port_range(); }

RoadInstall prepare_road(const std::optional<fs::path>& payload) {
  // Members are initialised in declaration order: the install first, then the first port of a
  // freshly claimed range.
  RoadInstall road{make_install(payload), free_port_range()};
  const fs::path& root = road.install.root;
  // Each variable is overwritten (third argument 1), so values left by an earlier test in the same
  // process do not linger.
  setenv("MIREVO_WEB_DESKTOP_PORT", std::to_string(road.first_port).c_str(), 1);
  setenv("MIREVO_WEB_RUNTIME_ROOT", (root / "runtime").c_str(), 1);
  // The web data of parallel runs stays apart.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  // Variables that some test may set are cleared, so every run starts with none of them, whatever
  // the previous test left.
  for (const char* name :
       {"MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "MIREVO_WEB_DESKTOP_STUB_PICK_DIR",
        "MIREVO_WEB_DESKTOP_CREDENTIAL", "MIREVO_WEB_PANE_LAYOUT_DEBUG", "ELECTRON_RUN_AS_NODE"}) {
    unsetenv(name);
  }
  return road;
}

int run_real_app(const RoadInstall& road, std::function<void(const AppHandle&)> body) {
  auto app = build_application(road.install.executable());
  if (!app) {
    // The failure is recorded here and -1 is returned, which with_demo_ui reports a second time as
    // a bad exit code.
    ADD_FAILURE_AT(__FILE__, __LINE__) << "the application was not built: " << app.error();
    return -1;
  }
  return run_built_app(std::move(*app), handle_run_event, std::move(body));
}

void with_demo_ui(const RoadInstall& road, const std::function<void(const WebviewRef&)>& body,
                  std::source_location where) {
  // The body runs only once the demo UI is up. Otherwise the failure is reported at the caller's
  // location, `where`, rather than in this file.
  int code = run_real_app(road, [&](const AppHandle& app) {
    WebviewRef page = host_page(app);
    if (!wait_for_demo_ui(page, road.first_port)) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "the host page did not show the demo UI";
      return;
    }
    body(page);
  });
  // A nonzero exit code is reported separately, even when the body itself passed.
  if (code != 0) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "the run ended with code " << code;
  }
}

bool wait_for_loop_end(const AppHandle& app, int timeout_ms) {
  // The empty task only probes the loop: run_on_main_thread returning false means the loop no
  // longer accepts tasks.
  return wait_for([&] { return !window_shell::run_on_main_thread(app, [] {}); },
                  std::chrono::milliseconds(timeout_ms));
}

WebviewRef host_page(const AppHandle& app) { return WebviewRef{app, "main-host", "main"}; }

std::string server_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

bool wait_for_url(const WebviewRef& page, const std::string& url, int timeout_ms) {
  return wait_for(
      [&] {
        auto current = window_shell::webview_url(page);
        return current && *current == url;
      },
      std::chrono::milliseconds(timeout_ms));
}

bool wait_for_demo_ui(const WebviewRef& page, uint16_t port, int timeout_ms) {
  const std::string badge = "document.getElementById('where')?.textContent ?? null";
  // ui.js is a module: it has run once the badge says where it runs.
  if (wait_for_url(page, server_url(port), timeout_ms) &&
      wait_for_script(page, badge, "\"running inside the desktop shell\"", timeout_ms)) {
    return true;
  }
  // What the page showed instead, for the failure's reader.
  auto url = window_shell::webview_url(page);
  // The page's URL and badge are printed so a failing run shows what loaded instead.
  std::fprintf(stderr, "[test] no demo UI of port %u: the page is at %s, its badge %s\n",
               static_cast<unsigned>(port), url ? url->c_str() : "(unknown)",
               eval(page, badge).c_str());
  return false;
}

// The flag lives in the current document and is lost when a new one loads. The script ends in 0 so
// that its value is a fixed number.
void mark_document(const WebviewRef& page) { eval(page, "window.__roadMarked = true; 0"); }

bool wait_for_fresh_demo_ui(const WebviewRef& page, uint16_t port, int timeout_ms) {
  // A missing flag proves that a new document replaced the marked one; only after that is the demo
  // UI awaited.
  return wait_for_script(page, "window.__roadMarked === undefined", "true", timeout_ms) &&
         wait_for_demo_ui(page, port, timeout_ms);
}

std::optional<std::string> eval_text(const WebviewRef& page, const std::string& script) {
  // Parsing does not throw (third argument false). Unparsable text, like any non-string JSON,
  // fails is_string and gives nullopt.
  Json value = Json::parse(eval(page, script), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string page_invoke_start(const WebviewRef& page, const std::string& command,
                              const std::string& args_js) {
  // The static counter gives each call its own global, window.__road1 and then window.__road2, so
  // overlapping invocations never share a slot.
  static std::atomic<int> next_id{1};
  std::string slot = "window.__road" + std::to_string(next_id++);
  // The slot is reset to undefined, and the promise later sets it to {ok: v} or {err: e}. The
  // trailing 0 makes the script return at once instead of waiting on the promise.
  eval(page, slot + " = undefined; window.__SHELL__.core.invoke(" + js_text(command) + ", " +
                 args_js + ").then(v => " + slot + " = {ok: v}, e => " + slot + " = {err: e}); 0");
  return slot;
}

std::string page_invoke_answer(const WebviewRef& page, const std::string& slot, int timeout_ms) {
  std::string answer;
  bool done = wait_for(
      [&] {
        // A pending slot reads as the text null. A settled slot stringifies to an object and never
        // reads as null, which ends the wait.
        answer = eval(page, slot + " === undefined ? null : JSON.stringify(" + slot + ")");
        return answer != "null";
      },
      std::chrono::milliseconds(timeout_ms));
  if (!done) return "timeout";
  // The stringified slot arrives as a JSON string literal. Unwrapping it gives text such as
  // {"ok":null}, which is compared with ok_answer(nullptr). Results that are not strings are
  // returned as they came.
  Json text = Json::parse(answer, nullptr, false);
  return text.is_string() ? text.get<std::string>() : answer;
}

std::string page_invoke(const WebviewRef& page, const std::string& command,
                        const std::string& args_js, int timeout_ms) {
  return page_invoke_answer(page, page_invoke_start(page, command, args_js), timeout_ms);
}

// Tests compare this text with page_invoke_answer's result, so json_write must produce the same
// form as JSON.stringify.
std::string ok_answer(const Json& value) { return json_write(Json{{"ok", value}}); }
std::string err_answer(const std::string& text) { return json_write(Json{{"err", text}}); }

std::optional<std::pair<std::string, std::string>> wait_for_start_page_error(const WebviewRef& page,
                                                                             int timeout_ms,
                                                                             int retry_after_ms) {
  auto start = std::chrono::steady_clock::now();
  std::optional<std::pair<std::string, std::string>> shown;
  // A retry at or beyond the (unscaled) deadline was meant as none.
  bool retried = retry_after_ms < 0 || retry_after_ms >= timeout_ms;
  wait_for(
      [&] {
        if (eval(page, "document.getElementById('error')?.classList.contains('shown') ?? false") ==
            "true") {
          auto title = eval_text(page, "document.getElementById('err-title').textContent");
          auto detail = eval_text(page, "document.getElementById('err-detail').textContent");
          // The error counts as shown only when both the title and the detail are read back as
          // strings.
          if (title && detail) shown = std::make_pair(*title, *detail);
        }
        // The retry button is clicked at most once, and only while no error has been seen after
        // retry_after_ms.
        if (!shown && !retried &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(retry_after_ms)) {
          retried = true;
          eval(page, "document.getElementById('btn-retry')?.click(); 0");
        }
        return shown.has_value();
      },
      std::chrono::milliseconds(timeout_ms));
  if (!shown) {
    // What the page showed instead, for the failure's reader.
    auto document = window_shell::webview_document(page);
    std::fprintf(stderr,
                 "[test] no start-page error: location %s; last committed %s of %llu, %s; "
                 "listens for it: %s\n",
                 eval(page, "location.href").c_str(),
                 document ? document->url.c_str() : "(unknown)",
                 document ? static_cast<unsigned long long>(document->commits) : 0ULL,
                 document && document->loading ? "loading" : "idle",
                 window_shell::page_listens(page, "startup-error") ? "yes" : "no");
  }
  return shown;
}

std::optional<Result<std::string>> DirectCall::wait(int timeout_ms) {
  std::unique_lock lock(mutex);
  answered.wait_for(lock, mirevo_test::hang_limit(std::chrono::milliseconds(timeout_ms)),
                    [&] { return answer.has_value(); });
  // Whatever arrived by the deadline is returned; nullopt means no answer came in time.
  return answer;
}

std::string direct_answer_text(const std::optional<Result<std::string>>& answer) {
  if (!answer) return "no answer";
  // For example, an ok answer "x" gives "ok x", and an error "e" gives "err e".
  return *answer ? "ok " + **answer : "err " + answer->error();
}

std::shared_ptr<DirectCall> dispatch_direct(const AppHandle& app, const std::string& command,
                                            Json args, std::function<void()> on_answer) {
  auto call = std::make_shared<DirectCall>();
  call->on_answer = std::move(on_answer);
  window_shell::Invocation invocation;
  invocation.command = command;
  invocation.body = std::move(args);
  invocation.webview_label = "main-host";
  invocation.window_label = "main";
  invocation.app = app;
  invocation.resolver = [call](Result<std::string> answer) {
    // on_answer runs on every resolver call, duplicates included, and before the lock is taken.
    // Only the first answer is stored and its time recorded.
    if (call->on_answer) call->on_answer();
    std::lock_guard lock(call->mutex);
    if (call->answer) return;
    call->answer = std::move(answer);
    call->answered_at = std::chrono::steady_clock::now();
    call->answered.notify_all();
  };
  // The bridge calls the dispatch on the main thread.
  auto moved = std::make_shared<window_shell::Invocation>(std::move(invocation));
  (void)window_shell::run_on_main_thread(app, [moved] {
    if (!dispatch_own_command(std::move(*moved))) ADD_FAILURE() << "the dispatch declined";
  });
  return call;
}

std::vector<pid_t> own_servers() { return servers_of(getpid()); }

bool wait_gone(pid_t pid, int timeout_ms) {
  return wait_for([&] { return !process_alive(pid); }, std::chrono::milliseconds(timeout_ms));
}

CredentialEntryLock::CredentialEntryLock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // For example, an unset or empty XDG_RUNTIME_DIR gives /tmp/mirevo-road-credential.lock.
  std::string path = std::string(runtime != nullptr && runtime[0] != '\0' ? runtime : "/tmp") +
                     "/mirevo-road-credential.lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_EX blocks until any other holder of the lock releases it. If open fails, no lock is
  // taken.
  if (fd_ >= 0) flock(fd_, LOCK_EX);
  // The stored credential is cleared at the start, so each lock holder begins with none stored.
  auto cleared = credential_store::delete_stored_credential();
  EXPECT_TRUE(cleared) << (cleared ? "" : cleared.error());
}

CredentialEntryLock::~CredentialEntryLock() {
  (void)credential_store::delete_stored_credential();
  // The credential is deleted before close releases the lock, so the next holder finds none
  // stored.
  if (fd_ >= 0) close(fd_);
}

}  // namespace mirevo_web::testing
