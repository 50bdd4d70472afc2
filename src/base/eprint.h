// Diagnostics on standard error: one write per line, failures ignored (a closed or full stderr
// must never stop the shell).
#pragma once

#include <string_view>

namespace mirevo_web {

// Writes `line` followed by "\n" in a single write(2).
void eprint_line(std::string_view line);

}  // namespace mirevo_web
