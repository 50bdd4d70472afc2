#include "pane_relay/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/env.h"

namespace mirevo_web::pane_relay {
namespace {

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
  // The t field has no program-wide reference instant: it measures from a reading taken here.
  const auto reference = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - reference)
                           .count();
  std::string text = "[t+" + std::to_string(elapsed) + "ms wall=" + std::to_string(wall_seconds()) +
                     "] " + std::string(line) + "\n";
  int fd = ::open(relay_debug_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

}  // namespace mirevo_web::pane_relay
