// Start-up phase stamps for the benchmark: with MIREVO_BENCH_TRACE=1 each call prints
// "[bench] <phase> <CLOCK_MONOTONIC ns>" on standard error; otherwise it does nothing.
#pragma once

#include <string_view>

namespace mirevo_web {

void bench_trace(std::string_view phase);

}  // namespace mirevo_web
