// A child's output carried onto the shell's standard error line by line, so that the child never
// writes to our terminal itself.
#pragma once

#include <cstddef>

#include "base/fd.h"

namespace mirevo_web {

// More of one line than this is dropped (eprint_line cuts what is kept further and marks it).
inline constexpr size_t kMaxCarriedLineBytes = 64 * 1024;
// Lines waiting for a slow standard error; past this, new lines are dropped.
inline constexpr size_t kMaxCarriedBacklogBytes = 256 * 1024;

// Reads `pipe` to its end on a thread of its own and writes each line through eprint_line (a
// "\r" before the "\n" dropped) on another. The reader never waits for the writer: a standard
// error that is slow, full or stuck loses lines and never holds the child up.
void carry_lines_to_stderr(UniqueFd pipe);

}  // namespace mirevo_web
