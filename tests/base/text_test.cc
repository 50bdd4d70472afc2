// Lossy UTF-8 (one U+FFFD per maximal invalid subpart, as the WHATWG decoder does) and Unicode
// white-space trimming, which every trimmed variable and text of the shell goes through.
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace mirevo_web {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input, expected;
  };
  const std::string r = kFffd;
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a" + r + "z"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xC0\xAF", r + r},                  // overlong: the lead is never valid
      {"\xED\xA0\x80", r + r + r},          // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8CodePoints, DecodeAsTheLossyRuleAndEncodeBack) {
  const std::string inputs[] = {
      "plain",        "a\x80z",           "\xE2\x82z",           "\xC0\xAF",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98\xA9\xFF"};
  for (const std::string& input : inputs) {
    std::string encoded;
    for (char32_t c : utf8_to_code_points(input)) append_utf8(encoded, c);
    EXPECT_EQ(encoded, utf8_lossy(input)) << input;
  }
  // Each length's first and last code point.
  const std::u32string edges = {0x0,    0x7F,   0x80,   0x7FF,   0x800,
                                0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  std::string encoded;
  for (char32_t c : edges) append_utf8(encoded, c);
  EXPECT_EQ(encoded, std::string("\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                                 "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                                 26));
  EXPECT_EQ(utf8_to_code_points(encoded), edges);
}

TEST(TrimUnicode, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  EXPECT_EQ(trim_unicode(" \t\r\n 8080 \xC2\xA0"), "8080");  // NBSP
  EXPECT_EQ(trim_unicode("\xE3\x80\x80"
                         "off"
                         "\xE2\x80\xA8"),
            "off");  // ideographic space, LS
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "x"),
            "\xE2\x80\x8B"
            "x");  // ZWSP is not white space
  EXPECT_EQ(trim_unicode("a b"), "a b");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\x80 "), "\x80");  // invalid bytes stop the trim
  EXPECT_EQ(trim_ascii("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(BoundedText, KeepsWholeCharactersWithinTheLimitAndMarksTheCut) {
  struct Case {
    std::string text;
    size_t limit;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 4, "abcd…（已截断 2 字节）"},
      {"中中", 4, "中…（已截断 3 字节）"},  // the second character would pass the limit
      {"\xff\xff\xff", 2, "\xff\xff…（已截断 1 字节）"},
      {std::string(1000000, 'm'), 4096, std::string(4096, 'm') + "…（已截断 995904 字节）"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_text(c.text, c.limit), c.kept) << c.text.size();
}

}  // namespace
}  // namespace mirevo_web
