// Text helpers shared by the modules: Unicode white-space trimming and lossy UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevo_web {

// Leading and trailing characters with the Unicode White_Space property removed.
// Invalid UTF-8 is never white space and stops the trim.
std::string_view trim_unicode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid subsequence replaced by U+FFFD (the WHATWG decoder's rule).
std::string utf8_lossy(std::string_view bytes);

// The code points of `bytes`, decoded by the same rule as utf8_lossy.
std::u32string utf8_to_code_points(std::string_view bytes);

// Length in bytes of the UTF-8 sequence that starts at `bytes[at]`, or 0 when it is invalid there.
size_t utf8_sequence_length(std::string_view bytes, size_t at);

bool starts_with_bytes(std::string_view text, std::string_view prefix);

// "…（已截断 N 字节）": the mark that ends a text of which N bytes were left out.
std::string cut_mark(size_t left_out);

// `text` when it holds at most `limit` bytes; else its first bytes up to the last character
// boundary within `limit` (an invalid byte counts as a character of its own), then the cut mark.
std::string bounded_text(std::string_view text, size_t limit);

// The pieces between runs of Unicode white space; leading and trailing white space gives no
// empty piece. Invalid UTF-8 is never white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace mirevo_web
