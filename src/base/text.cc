/*
 * UTF-8 helpers built on one checker, well_formed_prefix, which tests a lead byte and its
 * continuation bytes against the ranges of well-formed sequences. utf8_sequence_length turns that
 * into a whole-sequence length or 0, and validation, trimming, splitting, lossy conversion and
 * truncation step through text with it, so they agree on what a character is. Invalid input is
 * replaced once per maximal invalid subpart, and trimming and splitting treat invalid bytes as not
 * white space. Trimming and splitting return views into the input, which must outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/testing.h"

namespace mirevo_web {
namespace {

bool is_unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Expects s[at, at+length) to be well formed already and only strips the marker bits. Example: C3
// A9 with length 2 gives (0x03 << 6) | 0x29 = 0xE9. Any length other than 1 to 3 is read as 4.
uint32_t decode_at(std::string_view s, size_t at, size_t length) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    case 3:
      return (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    default:
      return (b(0) & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  }
}

// Start of the last character of s[0, end), when it is a whole valid one.
bool last_char(std::string_view s, size_t end, size_t& start, uint32_t& code) {
  // Steps back over at most three continuation bytes to the first other byte and accepts it only
  // if its sequence ends exactly at `end`; a trailing E2 80 gives length 0, not 2, so false.
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    size_t at = end - back;
    if ((static_cast<uint8_t>(s[at]) & 0xC0u) == 0x80u) continue;
    if (utf8_sequence_length(s, at) != back) return false;
    start = at;
    code = decode_at(s, at, back);
    return true;
  }
  return false;
}

// How many bytes at `at` start a well-formed sequence, and how many that sequence needs in all
// (0 for a byte that can never lead one). The second bytes' ranges rule out overlong forms,
// surrogates and code points above U+10FFFF.
std::pair<size_t, size_t> well_formed_prefix(std::string_view s, size_t at) {
  auto lead = static_cast<uint8_t>(s[at]);
  if (lead < 0x80) return {1, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  size_t taken = 1;
  // Stops at the end of the string or at the first byte out of range; after the second byte any
  // continuation byte is allowed. Example: E2 28 gives {1, 3}, a broken sequence.
  for (size_t i = 0; i < need && at + taken < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[at + taken]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++taken;
  }
  return {taken, need + 1};
}

// Length of the longest prefix of an invalid sequence at `at` (at least 1): one U+FFFD each.
size_t maximal_invalid_prefix(std::string_view s, size_t at) {
  // A byte that can never lead gives 0, so the max keeps the scan moving. Example: F0 9F 41 gives
  // 2, so F0 9F get one replacement and 41 stays "A".
  return std::max<size_t>(1, well_formed_prefix(s, at).first);
}

// Calls `valid(at, length)` for each well-formed sequence and `invalid()` for each maximal
// invalid subpart, in order.
template <typename Valid, typename Invalid>
void for_each_lossy_sequence(std::string_view bytes, Valid valid, Invalid invalid) {
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length != 0) {
      valid(at, length);
      at += length;
    } else {
      invalid();
      at += maximal_invalid_prefix(bytes, at);
    }
  }
}

}  // namespace

// 0 past the end and for any broken or incomplete sequence, otherwise the full length from 1 to 4.
size_t utf8_sequence_length(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  auto [taken, needed] = well_formed_prefix(s, at);
  return needed != 0 && taken == needed ? needed : 0;
}

// Each side stops at the first invalid byte, so invalid bytes are never trimmed; the start < begin
// check keeps the back scan from reaching before the front cut.
std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = utf8_sequence_length(text, begin);
    if (length == 0 || !is_unicode_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = 0;
    uint32_t code = 0;
    if (!last_char(text, end, start, code) || start < begin || !is_unicode_white_space(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Empty or all-space text gives an empty view; whenever begin exists, find_last_not_of finds an
// end too.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_lossy_sequence(
      bytes, [&](size_t at, size_t length) { out.append(bytes.substr(at, length)); },
      [&] { out.append("\xEF\xBF\xBD"); });
  return out;
}

// One code point per sequence or invalid subpart, each at least one byte, so the reserve is never
// too small.
std::u32string utf8_to_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for_each_lossy_sequence(
      bytes, [&](size_t at, size_t length) { out.push_back(decode_at(bytes, at, length)); },
      [&] { out.push_back(U'\uFFFD'); });
  return out;
}

// The length follows the thresholds only; the scalar-value precondition is not checked. Example:
// U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  auto byte = [&](uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | c >> 6);
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | c >> 12);
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | c >> 18);
    byte(0x80 | (c >> 12 & 0x3F));
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

// Plain byte comparison, with no Unicode normalization.
bool starts_with_bytes(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The count is in bytes, the unit bounded_text cuts in.
std::string cut_mark(size_t left_out) {
  return "…（已截断 " + std::to_string(left_out) + " 字节）";
}

// Keeps whole sequences, so the cut never splits a character, and an invalid byte counts as one.
// The mark comes on top of `limit`. Example: "aé" (3 bytes) with limit 2 keeps "a", since é would
// need bytes 2 and 3, and marks 2 bytes left out.
std::string bounded_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = std::max<size_t>(1, utf8_sequence_length(text, end));
    if (end + length > limit) break;
    end += length;
  }
  return std::string(text.substr(0, end)) + cut_mark(text.size() - end);
}

// Runs of white space and white space at either end give no empty pieces; empty text gives none.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t piece_start = std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence_length(text, at);
    bool space = length != 0 && is_unicode_white_space(decode_at(text, at, length));
    // An invalid byte advances by one and stays part of the current piece.
    if (length == 0) length = 1;
    if (space && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = at;
    }
    at += length;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace mirevo_web
