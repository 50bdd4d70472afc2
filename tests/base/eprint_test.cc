// What standard error gets from the shell: a page's URL, a server's output or an unpacker's
// answer may hold anything, and a terminal obeys what it is sent.
#include "base/eprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "support/stderr_capture.h"

namespace mirevo_web {
namespace {

// This is the marker appended after a cut line, carrying the number of input bytes left out. For
// example, mark(1) gives "…（已截断 1 字节）".
std::string mark(size_t left_out) { return "…（已截断 " + std::to_string(left_out) + " 字节）"; }

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TerminalSafeLine, EscapesWhatATerminalWouldObeyAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string line, written;
  };
  const std::vector<Case> cases = {
      {"plain", "[desktop] 拒绝导航: http://127.0.0.1:1/\tok 😀", ""},
      {"clear screen", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"c0 and line ends", "\a\b\r\n\v\f", "\\x07\\x08\\x0d\\x0a\\x0b\\x0c"},
      {"del", "\x7f", "\\x7f"},
      {"c1 csi, nbsp kept",
       "\xc2\x9b"
       "31m\xc2\xa0",
       "\\xc2\\x9b31m\xc2\xa0"},
      {"invalid byte", "a\xffz", "a\\xffz"},
      {"truncated sequence", "\xe2\x82z", "\\xe2\\x82z"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  // An empty written field means the line must come back unchanged, so the plain case needs no
  // second copy of its text.
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_safe_line(c.line), c.written.empty() ? c.line : c.written) << c.name;
  }
}

TEST(TerminalSafeLine, IsCutAtTheBoundBetweenCharactersAndEscapesWithAMark) {
  struct Case {
    const char* name;
    std::string line, written;
  };
  const std::string esc = "\x1b";
  // The left-out count is in input bytes, not output bytes. In the escapes case, each ESC byte is
  // written as the four bytes "\x1b", so 1024 escapes fill 4096 bytes and 2000 - 1024 = 976 input
  // bytes are reported. In the two-byte case, 3000 "é" make 6000 bytes; 2048 of them fill 4096
  // exactly, leaving 1904.
  const std::vector<Case> cases = {
      {"at the bound", std::string(4096, 'x'), std::string(4096, 'x')},
      {"one past", std::string(4097, 'x'), std::string(4096, 'x') + "…（已截断 1 字节）"},
      {"1 MB", std::string(1000000, 'x'), std::string(4096, 'x') + mark(1000000 - 4096)},
      {"two-byte characters", repeat("é", 3000), repeat("é", 2048) + mark(6000 - 4096)},
      // 1365 whole characters fill 4095 bytes; the next one does not fit.
      {"three-byte characters", repeat("中", 2000), repeat("中", 1365) + mark(6000 - 4095)},
      {"escapes", repeat(esc, 2000), repeat("\\x1b", 1024) + mark(2000 - 1024)},
      // 4093 bytes written; a fourth byte of an escape would pass the bound.
      {"escape at the edge", "x" + repeat(esc, 1100), "x" + repeat("\\x1b", 1023) + mark(77)},
  };
  for (const Case& c : cases) {
    const std::string written = terminal_safe_line(c.line);
    EXPECT_EQ(written, c.written) << c.name;
    // This bounds the output by the line limit plus a marker for the whole input size. The
    // left-out count never exceeds the input size, so no real marker is longer than that one.
    EXPECT_LE(written.size(), kEprintLineLimit + mark(c.line.size()).size()) << c.name;
  }
}

TEST(Eprint, ALineIsWrittenSafeAndAReportLineByLine) {
  {
    testing::StderrCapture capture;
    eprint_line("[desktop] 拒绝导航: data:,\x1b[2J\nforged line");
    // The embedded newline is escaped as well, so the forged text stays on the same output line.
    // Only the final newline is added by eprint_line.
    EXPECT_EQ(capture.text(), "[desktop] 拒绝导航: data:,\\x1b[2J\\x0aforged line\n");
  }
  {
    testing::StderrCapture capture;
    const std::string long_line = "\x1b]0;title\a" + std::string(5000, 'y');
    // Each line of the report is made safe on its own, and empty lines are kept. The trailing
    // newline leaves an empty last line, which is written too; that is why the expected text ends
    // in two newlines.
    eprint_lines("[desktop] 启动失败: 标题\n第一行\n\n" + long_line + "\n");
    EXPECT_EQ(capture.text(),
              "[desktop] 启动失败: 标题\n第一行\n\n" + terminal_safe_line(long_line) + "\n\n");
    // The long line opens with an OSC title sequence, yet no raw ESC byte may survive anywhere in
    // the output.
    EXPECT_EQ(capture.text().find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace mirevo_web
