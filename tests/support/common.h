// Small helpers that test areas share: a scratch directory, a file's bytes, waiting for a state
// with a hang limit scaled in one place.
#pragma once

#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace mirevo_test {

// A fresh directory under TMPDIR, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mirevo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every deadline of a wait in the tests is a limit on a hang, never on speed: each wait's own
// figure is multiplied here, by a factor generous enough for a slow two-core machine shared with
// other builds and tests, and by MIREVO_TEST_TIMEOUT_SCALE (a number, 1 when unset) for one
// slower still. A passing run never reaches them, so they cost nothing. A wait that is the test
// ("nothing happens for 300 ms") is a plain sleep and is not scaled. A test's scaled limits
// should fit in its ctest TIMEOUT, so that a hang fails with the wait's own message.
inline constexpr double kHangLimitFactor = 4.0;

inline double hang_limit_scale() {
  static const double scale = [] {
    const char* text = std::getenv("MIREVO_TEST_TIMEOUT_SCALE");
    double extra = 1.0;
    // Not strtod: under a comma-decimal locale it would stop at the point of "1.5".
    if (text != nullptr) std::from_chars(text, text + std::strlen(text), extra);
    return kHangLimitFactor * (extra >= 1.0 ? extra : 1.0);
  }();
  return scale;
}

inline std::chrono::milliseconds hang_limit(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(base.count()) * hang_limit_scale()));
}

inline int hang_limit_ms(int base_ms) {
  return static_cast<int>(hang_limit(std::chrono::milliseconds(base_ms)).count());
}

// Polls `condition` until it holds or the scaled `timeout` has passed: the tests' one polling
// wait, on whatever thread the test drives from.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + hang_limit(timeout);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The runs under a comma-decimal locale (tests/CMakeLists.txt) name the folder of the built
// de_DE.UTF-8 in MIREVO_TEST_COMMA_LOCALE: the process takes it up before main, so that the
// toolkit's start and every child find it in the environment.
inline const bool comma_locale_taken_up = [] {
  const char* dir = std::getenv("MIREVO_TEST_COMMA_LOCALE");
  if (dir == nullptr) return false;
  setenv("LOCPATH", dir, 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  return true;
}();

// Those runs prove something only when the process really writes numbers with a comma once the
// locale is set from the environment (as the toolkit does at start); any other run is as asked.
inline bool locale_as_asked() {
  if (std::getenv("MIREVO_TEST_COMMA_LOCALE") == nullptr) return true;
  const char* point = std::localeconv()->decimal_point;
  return point != nullptr && std::string(point) == ",";
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mirevo_test
