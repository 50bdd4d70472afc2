// Standard error of this test process sent to a file while the capture lives, so tests can read
// what the shell printed. The text is replayed into the test's own log at the end.
#pragma once

#include <filesystem>
#include <string>

namespace mirevo_web::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text() const;
  bool wait_for(const std::string& needle, int timeout_ms = 10000) const;

 private:
  int saved_ = -1;
  std::filesystem::path path_;
};

}  // namespace mirevo_web::testing
