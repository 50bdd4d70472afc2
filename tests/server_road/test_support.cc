/*
 * Implements the server-road test helpers: environment and working-directory changes that put the
 * previous state back in their destructors, writing a file, draining a descriptor, and a /proc
 * check of whether a process has ended.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/process.h"

namespace server_road_test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The previous value is saved before any change; when there was none, the destructor unsets the
  // variable.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The old directory is captured in the initializer, before the change.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if the old directory is gone.
  std::filesystem::current_path(old_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_to_end(const mirevo_web::UniqueFd& fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    auto got = mirevo_web::read_fd(fd.get(), buffer, sizeof buffer);
    // A read error or end of input both return whatever was read so far.
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

bool process_gone(pid_t pid) {
  // read_file never throws: a process reaped between the open and the read fails the read.
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The search starts from the last ')' because the command name in parentheses may itself contain
  // ')' or spaces. For "1234 (sleep) S ...", close is 11 and the state is 'S' at 13. An unreadable
  // file leaves the text empty, which counts as gone.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  // Z is a zombie and X is a process being removed; both count as gone.
  return state == 'Z' || state == 'X';
}

}  // namespace server_road_test
