// The shell's process entry: no arguments of its own; the process ends inside the event loop.
#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/bench_trace.h"
#include "base/eprint.h"
#include "main/application.h"
#include "main/early_unpack.h"
#include "main/run_events.h"
#include "runtime_payload/runtime_payload.h"
#include "watchdog/watchdog.h"
#include "window_shell/app.h"

namespace {

// A closed standard descriptor would be handed to the next open(2) and receive our
// diagnostics; /dev/null takes its place instead.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) std::abort();
    if (opened != fd) std::abort();  // the lowest free descriptor is the closed one
  }
}

}  // namespace

int main(int, char** argv) {
  // A replacement watchdog is this program too; it never gets further than this.
  mirevo_web::watchdog::become_watchdog_if_asked(argv[0]);
  mirevo_web::bench_trace("main");
  keep_standard_descriptors_open();
  // While the process is still single-threaded, so the fork is cheap and safe.
  mirevo_web::watchdog::start_watchdog();
  // A peer that has gone becomes an EPIPE error at the write, not the end of the shell.
  ::signal(SIGPIPE, SIG_IGN);

  // Unpackers are watched like servers: a shell that dies takes them with it.
  auto unpackers = std::make_shared<mirevo_web::runtime_payload::RunningUnpackers>();
  unpackers->on_start = mirevo_web::watchdog::watch_process_group;
  unpackers->on_end = mirevo_web::watchdog::forget_process_group;

  // The unpacker needs neither GTK nor WebKit: it runs while they start.
  std::optional<mirevo_web::EarlyUnpack> early_unpack;
  if (auto exe = mirevo_web::window_shell::running_executable_path()) {
    early_unpack = mirevo_web::start_early_unpack(*exe, unpackers);
  }
  mirevo_web::watchdog::keep_watchdog();

  auto app = mirevo_web::build_application(std::nullopt, std::move(early_unpack), unpackers);
  if (!app) {
    mirevo_web::eprint_line("构建 mirevo-web 桌面壳失败: " + app.error());
    // The early unpacker holds the product's lock: a relaunch must not find it still there.
    mirevo_web::runtime_payload::end_running_unpackers(*unpackers);
    std::_Exit(1);
  }
  mirevo_web::bench_trace("application_built");
  mirevo_web::window_shell::run_app(std::move(*app), mirevo_web::handle_run_event);
}
