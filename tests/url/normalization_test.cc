// NFC and NFD of the host code against Unicode's own NormalizationTest of the same version as
// the tables, and the cost of a long run of marks.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "support/common.h"
#include "url/internal.h"
#include "url/url.h"
#include "url_test_data.h"

namespace mirevo_web::url {
namespace {

using detail::to_nfc;
using detail::to_nfd;

// One row: the columns c1 to c5 (source, NFC, NFD, NFKC, NFKD), and its part.
struct NormalizationRow {
  std::string part;
  std::u32string columns[5];
};

std::u32string sequence(const nlohmann::json& hex_code_points) {
  std::u32string out;
  for (const auto& c : hex_code_points) {
    out.push_back(static_cast<char32_t>(std::stoul(c.get<std::string>(), nullptr, 16)));
  }
  return out;
}

const std::string kNormalizationTestPath =
    MIREVO_SOURCE_DIR "/src/url/data/ucd/NormalizationTest.json";

std::vector<NormalizationRow> load_normalization_test() {
  const std::string& path = kNormalizationTestPath;
  const auto json = nlohmann::json::parse(mirevo_test::read_file(path), nullptr, false);
  if (json.is_discarded() || !json.contains("NormalizationTest")) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  constexpr const char* kColumns[] = {"sourceSequence", "NFCSequence", "NFDSequence",
                                      "NFKCSequence", "NFKDSequence"};
  std::vector<NormalizationRow> rows;
  std::string part;
  for (const auto& entry : json["NormalizationTest"]) {
    if (!entry.contains(kColumns[1])) {  // a part's heading, such as "@Part1"
      part = entry[kColumns[0]][0].get<std::string>();
      continue;
    }
    NormalizationRow row{part, {}};
    for (size_t i = 0; i < 5; ++i) row.columns[i] = sequence(entry[kColumns[i]]);
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<NormalizationRow>& normalization_rows() {
  static const std::vector<NormalizationRow> rows = load_normalization_test();
  return rows;
}

std::string printable(std::u32string_view text) {
  std::string utf8;
  for (char32_t c : text) append_utf8(utf8, c);
  return test::printable(utf8);
}

// The file's invariants for NFC and NFD, on every row of every part:
//   c2 == NFC(c1) == NFC(c2) == NFC(c3),  c4 == NFC(c4) == NFC(c5)
//   c3 == NFD(c1) == NFD(c2) == NFD(c3),  c5 == NFD(c4) == NFD(c5)
TEST(url_normalization, MeetsEveryInvariantOfNormalizationTest) {
  ASSERT_TRUE(test::file_is_as_recorded(kNormalizationTestPath, test::kNormalizationTestSha256));
  const auto& rows = normalization_rows();
  ASSERT_FALSE(rows.empty()) << "no row read from " << kNormalizationTestPath;
  constexpr struct {
    int source, wanted;
  } kNfc[] = {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 3}},
    kNfd[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {4, 4}};
  size_t failures = 0;
  for (const auto& row : rows) {
    auto check = [&](const char* form, auto normalize, int source, int wanted) {
      const std::u32string actual = normalize(row.columns[source]);
      if (actual == row.columns[wanted]) return;
      if (++failures <= 20) {
        ADD_FAILURE() << row.part << ": " << form << "(c" << source + 1 << " "
                      << printable(row.columns[source]) << ") gave " << printable(actual)
                      << ", want c" << wanted + 1 << " " << printable(row.columns[wanted]);
      }
    };
    for (const auto& [source, wanted] : kNfc) check("NFC", to_nfc, source, wanted);
    for (const auto& [source, wanted] : kNfd) check("NFD", to_nfd, source, wanted);
  }
  EXPECT_EQ(failures, 0u) << "rows checked: " << rows.size();
}

// The test file's rule for the code points its single-character section (@Part1) leaves out:
// X == NFC(X) == NFD(X). Unassigned code points are their own forms as well.
TEST(url_normalization, EveryCodePointTheFileLeavesOutIsItsOwnForm) {
  ASSERT_TRUE(test::file_is_as_recorded(kNormalizationTestPath, test::kNormalizationTestSha256));
  std::set<char32_t> listed;
  for (const auto& row : normalization_rows()) {
    if (row.part == "@Part1" && row.columns[0].size() == 1) listed.insert(row.columns[0][0]);
  }
  ASSERT_FALSE(listed.empty()) << "no code point of @Part1 read from " << kNormalizationTestPath;
  size_t failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || listed.count(c)) continue;
    const std::u32string alone(1, c);
    if ((to_nfc(alone) != alone || to_nfd(alone) != alone) && ++failures <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " is not its own form";
    }
  }
  EXPECT_EQ(failures, 0u);
}

// "a" and pairs of marks of two classes (U+0301 U+0316), `bytes` bytes of UTF-8 in all: one
// run of marks that must be sorted whole.
std::string mark_run(size_t bytes) {
  std::string text = "a";
  while (text.size() + 4 <= bytes) text += "\u0301\u0316";
  return text;
}

// The calling thread's processor time, which time spent waiting for a processor on a loaded
// machine does not swell.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Work>
double seconds_of(Work&& work) {
  const double started = thread_seconds();
  work();
  return thread_seconds() - started;
}

// Ten times the marks may cost about ten times as much; a quadratic normalisation costs a
// hundred times. The two sizes take turns and each keeps its fastest run, which the rest of a
// loaded machine disturbs least. The whole parse, as the navigation guard runs it, gets a wider
// bound: Punycode's sorts and the copies of a host too large for the caches add to it.
TEST(url_normalization, ALongRunOfMarksCostsNearlyLinearTime) {
  struct Size {
    std::u32string code_points;
    std::string url;
    double nfc = 1e9, parse = 1e9;
  };
  Size sizes[2];
  const size_t bytes[2] = {10'000, 100'000};
  for (int k = 0; k < 2; ++k) {
    const std::string host = mark_run(bytes[k]);
    sizes[k].code_points = utf8_to_code_points(host);
    sizes[k].url = "http://" + host + "/";
  }
  for (int round = 0; round < 9; ++round) {
    for (Size& size : sizes) {
      size.nfc = std::min(size.nfc, seconds_of([&] { (void)to_nfc(size.code_points); }));
      size.parse = std::min(size.parse, seconds_of([&] { ASSERT_TRUE(parse(size.url)); }));
    }
  }
  const Size &small = sizes[0], &large = sizes[1];
  std::printf("NFC: 10 KB %.3f ms, 100 KB %.3f ms (%.1fx); parse: %.3f ms, %.3f ms (%.1fx)\n",
              small.nfc * 1e3, large.nfc * 1e3, large.nfc / small.nfc, small.parse * 1e3,
              large.parse * 1e3, large.parse / small.parse);
  EXPECT_LE(large.nfc, 20 * small.nfc);
  EXPECT_LE(large.parse, 40 * small.parse);
}

}  // namespace
}  // namespace mirevo_web::url
