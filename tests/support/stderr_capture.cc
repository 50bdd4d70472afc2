#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/common.h"

namespace mirevo_web::testing {
namespace fs = std::filesystem;

StderrCapture::StderrCapture() {
  std::string pattern = (fs::temp_directory_path() / "test-stderr.XXXXXX").string();
  int fd = mkstemp(pattern.data());
  path_ = pattern;
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  std::string captured = text();
  (void)!write(STDERR_FILENO, captured.data(), captured.size());
  fs::remove(path_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool StderrCapture::wait_for(const std::string& needle, int timeout_ms) const {
  return mirevo_test::wait_for([&] { return text().find(needle) != std::string::npos; },
                               std::chrono::milliseconds(timeout_ms));
}

}  // namespace mirevo_web::testing
