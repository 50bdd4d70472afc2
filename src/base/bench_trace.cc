/*
 * Reads the variable again on every call. Only the exact text "1" turns stamping on; the switch
 * words that env_switch_on accepts do not.
 */
#include "base/bench_trace.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/eprint.h"

namespace mirevo_web {

void bench_trace(std::string_view phase) {
  const char* switch_text = std::getenv("MIREVO_BENCH_TRACE");
  if (switch_text == nullptr || std::strcmp(switch_text, "1") != 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  eprint_line("[bench] " + std::string(phase) + " " + std::to_string(ns));
}

}  // namespace mirevo_web
