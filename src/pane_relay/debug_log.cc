#include "pane_relay/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/eprint.h"
#include "base/fd.h"
#include "base/process.h"
#include "pane_relay/testing.h"

namespace mirevo_web::pane_relay {
namespace {

// The t field's reference: taken as the program's static objects are set up, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
long long wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// The log names a file in a directory that other users may share (/tmp): anything there but a
// plain file of our own may have been put there to make us write elsewhere.
std::optional<std::string> refusal(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "不是普通文件";
  if (info.st_uid != ::geteuid()) return "属于其他用户";
  if (info.st_nlink != 1) return "有其他硬链接";
  return std::nullopt;
}

// One line for each new reason, not one per relay step.
void report_log_off(const std::string& path, const std::string& why) {
  static std::mutex mutex;
  static std::string last;
  std::string line = "[panes] 中继调试日志未写入 " + path + ": " + why;
  {
    std::lock_guard lock(mutex);
    if (line == last) return;
    last = line;
  }
  eprint_line(line);
}

// The log file opened for appending, or nothing (said once on standard error).
UniqueFd open_log(const std::string& path) {
  // No link is followed, a FIFO put there cannot block the open, and only we may read it.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!fd) {
    const int error = errno;
    if (error == ELOOP) {
      report_log_off(path, "是符号链接");
    } else if (error == EISDIR || error == ENXIO) {
      // A directory, or a FIFO or socket that nobody reads.
      report_log_off(path, "不是普通文件");
    } else {
      report_log_off(path, os_error_text(error));
    }
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    report_log_off(path, os_error_text(errno));
    return {};
  }
  if (auto why = refusal(info)) {
    report_log_off(path, *why);
    return {};
  }
  // A log an earlier version left readable by others.
  if ((info.st_mode & 077) != 0) (void)::fchmod(fd.get(), info.st_mode & 0700);
  return fd;
}

}  // namespace

std::string relay_debug_log_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr ? tmpdir : "/tmp";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(kRelayDebugFileName);
}

bool relay_debug_log_on() { return env_switch_on(kRelayDebugSwitch); }

void relay_debug_log(std::string_view line) {
  if (!relay_debug_log_on()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - kProcessStart)
                           .count();
  std::string text = "[t+" + std::to_string(elapsed) + "ms wall=" + std::to_string(wall_seconds()) +
                     "] " + std::string(line) + "\n";
  UniqueFd fd = open_log(relay_debug_log_path());
  if (fd) write_all(fd.get(), text);
}

}  // namespace mirevo_web::pane_relay
