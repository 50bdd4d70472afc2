// Helpers of the server-road tests: temporary directories, scoped environment changes,
// waiting for conditions and checking that processes are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/common.h"
#include "support/loopback.h"

namespace server_road_test {

inline const std::filesystem::path kFixtureDir =
    std::filesystem::path(MIREVO_TEST_DIR) / "fixtures" / "server_road";
inline const std::filesystem::path kNodeBin = MIREVO_NODE_BIN;

using mirevo_test::find_listening_range;
using mirevo_test::free_port;
using mirevo_test::listen_on;
using mirevo_test::read_file;
using mirevo_test::TempDir;
using mirevo_test::wait_for;

// Sets (or unsets, with none) a variable and restores the old state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

void write_file(const std::filesystem::path& path, const std::string& text);

// Everything `fd` yields until its end (or a read error).
std::string read_to_end(const mirevo_web::UniqueFd& fd);

// Gone: no such process, or a zombie (a reparented grandchild may wait for a lazy init).
bool process_gone(pid_t pid);

}  // namespace server_road_test
