// Diagnostics on standard error: one write per line, failures ignored (a closed or full stderr
// must never stop the shell). What a line carries may come from a page, a server or an
// unpacker, so every line is made safe for a terminal first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirevo_web {

// Bytes of a line as written, escapes included, before the cut mark.
inline constexpr size_t kEprintLineLimit = 4096;

// Writes `line` as it may reach a terminal, then "\n", in a single write(2): every control
// character but the tab (C0, DEL and C1; a line end too) and every byte that is not part of valid
// UTF-8 written as "\xNN", one per byte; the rest kept. At most kEprintLineLimit bytes of that,
// cut before an escape or a character, and then cut_mark with the number of bytes of `line` left
// out.
void eprint_line(std::string_view line);

// A report of several lines: `text` split at each "\n", each piece made safe as a line of its
// own, all of them in a single write(2).
void eprint_lines(std::string_view text);

}  // namespace mirevo_web
