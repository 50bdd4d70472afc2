// Punycode against published samples and against the textbook quadratic algorithm, and a bound
// on the work that a long label costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "url/internal.h"
#include "url/url.h"
#include "url_test_data.h"

namespace mirevo_web::url {
namespace {

using detail::punycode_decode;
using detail::punycode_encode;

// RFC 3492's algorithm as written there, with output.insert and one rescan per code point.
// Numbers past 2^57 fail: far beyond any code point at these lengths, and far from overflow.
namespace textbook {

constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint64_t kCap = uint64_t{1} << 57;

uint64_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint64_t k = 0;
  for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

uint64_t threshold(uint64_t k, uint64_t bias) {
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

std::optional<std::u32string> decode(std::string_view input) {
  std::u32string output;
  size_t b = input.rfind('-');
  size_t in = 0;
  if (b != std::string_view::npos && b > 0) {
    for (size_t j = 0; j < b; ++j) output.push_back(static_cast<unsigned char>(input[j]));
    in = b + 1;
  }
  uint64_t n = 128, i = 0, bias = 72;
  while (in < input.size()) {
    uint64_t old_i = i, w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      char c = input[in++];
      uint64_t digit = c >= 'a' && c <= 'z'   ? uint64_t(c - 'a')
                       : c >= 'A' && c <= 'Z' ? uint64_t(c - 'A')
                       : c >= '0' && c <= '9' ? uint64_t(c - '0' + 26)
                                              : kBase;
      if (digit == kBase) return std::nullopt;
      i += digit * w;
      if (i > kCap) return std::nullopt;
      uint64_t t = threshold(k, bias);
      if (digit < t) break;
      w = std::min(w * (kBase - t), kCap);
    }
    uint64_t length = output.size() + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::string encode(std::u32string_view input) {
  std::string output;
  for (char32_t c : input) {
    if (c < 128) output.push_back(static_cast<char>(c));
  }
  uint64_t b = output.size(), h = b;
  if (b > 0) output.push_back('-');
  uint64_t n = 128, delta = 0, bias = 72;
  while (h < input.size()) {
    uint64_t m = UINT64_MAX;
    for (char32_t c : input) {
      if (c >= n) m = std::min<uint64_t>(m, c);
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint64_t k = kBase;; k += kBase) {
        uint64_t t = threshold(k, bias);
        if (q < t) break;
        uint64_t digit = t + (q - t) % (kBase - t);
        output.push_back(static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26));
        q = (q - t) / (kBase - t);
      }
      output.push_back(static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26));
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return output;
}

}  // namespace textbook

using test::Random;

// A code point from a few narrow and a few wide ranges, so that labels repeat code points.
char32_t random_code_point(Random& random) {
  switch (random.below(6)) {
    case 0:
      return static_cast<char32_t>(random.below(128));
    case 1:
      return static_cast<char32_t>(0xE0 + random.below(8));
    case 2:
      return static_cast<char32_t>(0x4E00 + random.below(64));
    case 3:
      return static_cast<char32_t>(0x10000 + random.below(0x100000));
    default: {
      char32_t c;
      do {
        c = static_cast<char32_t>(0x80 + random.below(0xFF80));
      } while (c >= 0xD800 && c <= 0xDFFF);
      return c;
    }
  }
}

TEST(punycode, PublishedSamples) {
  struct Case {
    std::u32string text;
    const char* encoded;
  };
  const Case cases[] = {
      {U"b\u00FCcher", "bcher-kva"},
      {U"\u00FC", "tda"},
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(punycode_encode(c.text), c.encoded);
    EXPECT_EQ(punycode_decode(c.encoded), c.text) << c.encoded;
  }
}

TEST(punycode, RefusesWhatIsNotPunycode) {
  const char* cases[] = {
      "-abc",        // a leading '-' with nothing before it is no delimiter, and no digit
      "a-\xC3\xA9",  // non-basic code point
      "b",           // cut-off number
      "99999999999999999999999999999999999",  // far past U+10FFFF
      "a-!",
  };
  for (const char* input : cases) EXPECT_FALSE(punycode_decode(input).has_value()) << input;
}

TEST(punycode, AgreesWithTheTextbookAlgorithm) {
  Random random{0xC0DE5EED};
  for (int round = 0; round < 3000; ++round) {
    std::u32string text(random.below(40), U'\0');
    for (char32_t& c : text) c = random_code_point(random);
    const std::string encoded = punycode_encode(text);
    ASSERT_EQ(encoded, textbook::encode(text)) << "round " << round;
    ASSERT_EQ(punycode_decode(encoded), text) << encoded;

    // Random digit strings: the same verdict and the same result.
    std::string digits(random.below(12), 'a');
    for (char& c : digits) c = "abcdefghijklmnopqrstuvwxyz0123456789-A"[random.below(38)];
    ASSERT_EQ(punycode_decode(digits), textbook::decode(digits)) << digits;
  }
}

// A label of 200,000 code points (over 500 KB of digits), whose insertions the textbook decoder
// would pay for with about 10^10 moved code points, costs here a few dozen steps per code point.
TEST(punycode, WorkGrowsAsNLogN) {
  Random random{0x10AB};
  std::u32string text(200'000, U'\0');
  for (char32_t& c : text) c = random_code_point(random);
  uint64_t encode_steps = 0, decode_steps = 0;
  const std::string encoded = punycode_encode(text, &encode_steps);
  const auto decoded = punycode_decode(encoded, &decode_steps);
  ASSERT_GT(encoded.size(), 500'000u);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == text);
  const uint64_t n_log_n = text.size() * static_cast<uint64_t>(std::bit_width(text.size()));
  EXPECT_LE(encode_steps, 4 * n_log_n);
  EXPECT_LE(decode_steps, 4 * n_log_n);
  std::printf("%zu code points, %zu digits: %llu steps to encode, %llu to decode\n", text.size(),
              encoded.size(), static_cast<unsigned long long>(encode_steps),
              static_cast<unsigned long long>(decode_steps));
}

// The same through the URL parser: a 500 KB "xn--" label is decoded, checked and encoded again.
TEST(punycode, LongLabelsInUrls) {
  std::u32string text;
  for (size_t i = 0; i < 200'000; ++i) text.push_back(static_cast<char32_t>(0x4E00 + i % 2000));
  const std::string ascii = "xn--" + punycode_encode(text);
  ASSERT_GT(ascii.size(), 500'000u);
  // A non-ASCII label beside it sends the domain through the full check.
  auto url = parse("https://" + ascii + ".\xC3\xA9/");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(hostname(*url), ascii + ".xn--9ca");
}

}  // namespace
}  // namespace mirevo_web::url
