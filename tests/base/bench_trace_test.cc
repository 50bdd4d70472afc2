/*
 * These tests check bench_trace as its caller sees it. With MIREVO_BENCH_TRACE set to exactly "1",
 * each call writes one "[bench] <phase> <number>" line to standard error; with any other value, or
 * with the variable unset, nothing is written. Standard error is captured separately for each
 * case. The fixture unsets the switch after every test, so no setting carries over into later
 * tests.
 */
#include "base/bench_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "support/stderr_capture.h"

namespace mirevo_web {
namespace {

class BenchTraceTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("MIREVO_BENCH_TRACE"); }
};

// The stamps are for the bench only: anything but exactly "1" keeps standard error clean.
TEST_F(BenchTraceTest, SilentUnlessTheSwitchIsExactlyOne) {
  // Near misses with padding or other truthy words must count as off, as must the empty value.
  for (const char* value : {"", "0", "true", "on", " 1", "1 ", "yes"}) {
    setenv("MIREVO_BENCH_TRACE", value, 1);
    testing::StderrCapture capture;
    bench_trace("server_spawn");
    EXPECT_EQ(capture.text(), "") << "MIREVO_BENCH_TRACE=\"" << value << "\"";
  }
  unsetenv("MIREVO_BENCH_TRACE");
  testing::StderrCapture capture;
  bench_trace("server_spawn");
  EXPECT_EQ(capture.text(), "");
}

TEST_F(BenchTraceTest, OneLinePerPhaseWithAMonotonicStamp) {
  setenv("MIREVO_BENCH_TRACE", "1", 1);
  testing::StderrCapture capture;
  bench_trace("unpacker_spawn");
  bench_trace("unpacker_exit");
  const std::string text = capture.text();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex("\\[bench\\] unpacker_spawn (\\d+)\n\\[bench\\] unpacker_exit (\\d+)\n")))
      << text;
  // Of two calls made in order, the second stamp must not be lower than the first. Equal stamps
  // are allowed, since both calls can fall in the same tick.
  EXPECT_LE(std::stoll(match[1].str()), std::stoll(match[2].str()));
}

}  // namespace
}  // namespace mirevo_web
