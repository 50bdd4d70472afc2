/*
 * Builds a terminal-safe copy of each line in a buffer bounded by a byte limit, then hands it to
 * stderr through a write loop. Each step decodes one UTF-8 character and either copies it or
 * escapes its bytes. The copy stops just before the first piece that would take the output past
 * the limit.
 */
#include "base/eprint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/testing.h"
#include "base/text.h"

namespace mirevo_web {
namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

// A valid character of `length` bytes at `at` that a terminal shows rather than obeys.
bool shown_as_is(std::string_view line, size_t at, size_t length) {
  const auto lead = static_cast<unsigned char>(line[at]);
  // For one-byte characters, only the tab and printable ASCII are kept; other C0 controls and DEL
  // are escaped.
  if (length == 1) return lead == '\t' || (lead >= 0x20 && lead != 0x7F);
  // U+0080 to U+009F: C1 controls, which some terminals take as ESC sequences.
  return !(lead == 0xC2 && static_cast<unsigned char>(line[at + 1]) < 0xA0);
}

void append_safe_line(std::string& out, std::string_view line, size_t limit) {
  const size_t start = out.size();
  size_t at = 0;
  while (at < line.size()) {
    // A length of zero means no valid sequence starts here, so that single byte is taken alone and
    // escaped.
    const size_t length = utf8_sequence_length(line, at);
    const bool as_is = length != 0 && shown_as_is(line, at, length);
    const size_t taken = length != 0 ? length : 1;
    // An escaped byte costs four output bytes: a lone 0x1B becomes "\x1b".
    const size_t written = as_is ? taken : 4 * taken;
    // The limit is counted from where this line began in `out`, so eprint_lines can build several
    // lines in one buffer, each with its own budget.
    if (out.size() - start + written > limit) break;
    if (as_is) {
      out.append(line.substr(at, taken));
    } else {
      append_escaped(out, line.substr(at, taken));
    }
    at += taken;
  }
  // The mark counts the bytes of the input that were left out, not the output bytes.
  if (at < line.size()) out += cut_mark(line.size() - at);
}

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // An interrupted write is retried; any other error, or a write of zero bytes, ends the output
    // silently.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

std::string terminal_safe_line(std::string_view line, size_t limit) {
  std::string out;
  out.reserve(std::min(line.size(), limit) + 64);
  append_safe_line(out, line, limit);
  return out;
}

void eprint_line(std::string_view line) {
  std::string text = terminal_safe_line(line);
  text.push_back('\n');
  write_all(text);
}

void eprint_lines(std::string_view text) {
  std::string out;
  for (;;) {
    const size_t end = text.find('\n');
    append_safe_line(out, text.substr(0, end), kEprintLineLimit);
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  write_all(out);
}

}  // namespace mirevo_web
