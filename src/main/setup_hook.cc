#include "main/setup_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/bench_trace.h"
#include "base/eprint.h"
#include "base/process.h"
#include "main/navigation.h"
#include "main/startup.h"
#include "main/testing.h"
#include "native_layout/apply.h"
#include "pane_common/hosting.h"
#include "pane_common/switches.h"
#include "window_shell/runtime.h"
#include "window_shell/window.h"

namespace mirevo_web {
namespace {

using pane_common::kHostWebviewLabel;
using pane_common::kMainLabel;

// The handler can reach nothing but a global. -1 once the first signal has been taken, so
// later signals are dropped without touching the pipe.
std::atomic<int> routed_signal_write_end{-1};

extern "C" void route_signal(int signal_number) {
  int saved_errno = errno;
  int fd = routed_signal_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: a full pipe already holds a signal, and a failed write changes nothing.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

constexpr window_shell::Rgba kStartPageBackground{11, 11, 12, 255};

void open_host_devtools(const window_shell::AppHandle& app) {
  auto window = window_shell::get_window(app, std::string(kMainLabel));
  if (!window) {
    eprint_line("[panes] devtools 未打开：找不到主窗口");
    return;
  }
  auto webviews = window_shell::list_window_webviews(*window);
  if (auto host = native_layout::find_webview_by_label(webviews, kHostWebviewLabel)) {
    (void)window_shell::webview_open_devtools(*host);
    eprint_line("[panes] 已打开 devtools（宿主 webview）");
    return;
  }
  std::vector<std::string> labels;
  for (const auto& webview : webviews) labels.push_back(webview.label);
  eprint_line("[panes] devtools 未打开：窗口下没有 main-host —— 现有 " +
              webview_label_list_text(labels));
}

Status create_main_window(const window_shell::AppHandle& app,
                          window_shell::NavigationHook navigation_hook) {
  window_shell::WindowOptions window;
  window.label = kMainLabel;
  window.title = "mirevo-web";
  window.inner_size = {1200, 800};

  const pane_common::PaneHosting hosting = app.state<pane_common::PaneHosting>();
  window_shell::WebviewOptions host;
  host.label = pane_common::host_page_label(hosting);
  host.url = window_shell::WebviewUrl::app("index.html");
  host.on_navigation = std::move(navigation_hook);

  if (hosting.native) {
    auto main_window = window_shell::build_window(app, window);
    if (!main_window) return unexpected(std::move(main_window).error());
    auto host_webview =
        window_shell::add_child_webview(*main_window, std::move(host), {0, 0}, {1200, 800});
    if (!host_webview) return unexpected(std::move(host_webview).error());
    // The layout manager alone sets the host page's bounds from now on.
    return window_shell::webview_set_auto_resize(*host_webview, false);
  }
  window.background = kStartPageBackground;
  host.background = kStartPageBackground;
  auto main_window = window_shell::build_webview_window(app, window, std::move(host));
  if (!main_window) return unexpected(std::move(main_window).error());
  return {};
}

// Routes SIGTERM, then SIGINT, into a new self-pipe; the error is the OS error text.
Result<SignalReceiver> install_signal_handlers() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected(os_error_text(errno));
  SignalReceiver receiver{UniqueFd(ends[0])};
  // The write end stays open for the life of the process: a handler may be about to write.
  routed_signal_write_end.store(ends[1]);

  struct sigaction action {};
  action.sa_handler = route_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      int error = errno;
      routed_signal_write_end.store(-1);
      return unexpected(os_error_text(error));
    }
  }
  return receiver;
}

// The signal-watching thread: the first signal starts the graceful exit. A signal it lost would
// leave the shell running against the user's wish, so one that throws ends the program.
void signal_watch_thread(SignalReceiver receiver, window_shell::AppHandle app) {
  run_or_abort("[desktop] 信号线程抛出异常", [&] {
    int signal_number = wait_signal(receiver);
    eprint_line("[desktop] 收到信号 " + std::to_string(signal_number) + "，开始优雅退出");
    window_shell::app_exit(app, 0);
  });
  // The receiver closes here; the handlers stay installed and drop every later signal.
}

}  // namespace

int wait_signal(SignalReceiver& receiver) {
  int fd = receiver.read_end.get();
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) std::abort();  // a broken descriptor is a broken invariant

    // Everything that has arrived by now; the lowest number wins.
    int lowest = 0;
    unsigned char bytes[64];
    for (;;) {
      ssize_t got = ::read(fd, bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (lowest == 0 || bytes[i] < lowest) lowest = bytes[i];
      }
    }
    if (lowest != 0) {
      routed_signal_write_end.store(-1);
      return lowest;
    }
  }
}

std::string webview_label_list_text(const std::vector<std::string>& labels) {
  std::string text = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (char c : labels[i]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += "]";
  return text;
}

Status setup_hook(const window_shell::AppHandle& app, const std::shared_ptr<UiOrigin>& ui_origin) {
  bench_trace("setup_hook_start");
  window_shell::AppHandle signal_app = app;
  auto receiver = install_signal_handlers();
  if (!receiver) {
    eprint_line("[desktop] 无法安装信号处理器: " + receiver.error());
  } else {
    try {
      std::thread(signal_watch_thread, std::move(*receiver), std::move(signal_app)).detach();
    } catch (const std::system_error& error) {
      eprint_line(std::string("[desktop] 无法启动信号线程: ") + error.what());
      std::abort();
    }
  }

  window_shell::NavigationHook navigation_hook = [app, origin = ui_origin](const std::string& url) {
    return navigation_guard(app, origin, url);
  };
  if (auto created = create_main_window(app, std::move(navigation_hook)); !created) {
    return created;
  }
  bench_trace("main_window_created");

  if (pane_common::pane_layout_debug_enabled()) open_host_devtools(app);

  // Not awaited: the run reports its own outcome on the start page.
  (void)window_shell::run_on_blocking_pool([app] { startup_task(app); });
  bench_trace("setup_hook_end");
  return {};
}

}  // namespace mirevo_web
