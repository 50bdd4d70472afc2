// What only tests call in base: text and process helpers the product has no use for, and the
// safe form of a diagnostic line on its own. The product never calls these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/eprint.h"
#include "base/process.h"
#include "base/result.h"

namespace mirevo_web {

// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trim_ascii(std::string_view text);

// Appends the UTF-8 form of `c`, which must be a scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The line that eprint_line writes, without its end, cut at `limit` bytes.
std::string terminal_safe_line(std::string_view line, size_t limit = kEprintLineLimit);

// Runs to the end with standard output captured (the options' stdout mode is overridden).
Result<ProcessOutput> run_process_output(SpawnOptions options);

}  // namespace mirevo_web
