// Every case of the shared conformance data (URLs, and hosts through domain to ASCII), with a
// short list of known differences.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>

#include "url/url.h"
#include "url_test_data.h"

namespace mirevo_web::url {
namespace {

using test::ConformanceCase;

struct KnownFailure {
  const char* input;
  const char* reason;
};

// Inputs whose result we knowingly differ on, and why. None at present.
constexpr std::array<KnownFailure, 0> kKnownFailures{};

// Host rows decided otherwise by a difference of Unicode versions. Our host data is all of
// Unicode 16.0.0 (src/url/data/README.md); the host data here was made for 17.0.0, which
// assigns these CJK ideographs (Extension J) as valid. In 16.0.0 they are unassigned, so
// disallowed.
constexpr KnownFailure kKnownHostFailures[] = {
    {"\U00032931"
     "20.\u97F3.\uA866"
     "1.",
     "U+32931 is new in Unicode 17.0"},
    {"\U00032B9A"
     "9\uA369\u17D3.ss",
     "U+32B9A is new in Unicode 17.0"},
    {"\U00032B9A"
     "9\uA369\u17D3.SS",
     "the same row, upper case"},
};

// Without its data a test skips, naming where the data belongs; under CI it fails.
#define REQUIRE_CONFORMANCE_DATA(path)                                                    \
  if (!std::filesystem::exists(path)) {                                                   \
    if (test::conformance_data_required()) FAIL() << "no conformance data at " << (path); \
    GTEST_SKIP() << "no conformance data at " << (path)                                   \
                 << " (the shared/ folder beside the checkout)";                          \
  }

std::vector<std::string> getters(const Url& url) {
  return {href(url),     protocol(url),  url.username,  url.password, host_text(url),
          hostname(url), port_text(url), pathname(url), search(url),  hash(url)};
}

// Empty when the case passes, else what went wrong.
std::string check(const ConformanceCase& c) {
  std::optional<Url> base;
  if (c.base) {
    auto parsed = parse(*c.base);
    if (!parsed) {
      return c.failure ? "" : "base failed to parse: " + parsed.error();
    }
    base = std::move(*parsed);
  }
  auto result = parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    return result ? "parsed as " + test::printable(href(*result)) + " but should fail" : "";
  }
  if (!result) return "failed: " + result.error();
  std::string problems;
  auto actual = getters(*result);
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != c.expected[i]) {
      problems += std::string(" ") + test::kFields[i] + "=" + test::printable(actual[i]) +
                  " (want " + test::printable(c.expected[i]) + ")";
    }
  }
  if (c.origin && origin_text(*result) != *c.origin) {
    problems += " origin=" + test::printable(origin_text(*result)) + " (want " +
                test::printable(*c.origin) + ")";
  }
  // A result must read back as itself.
  auto again = parse(href(*result));
  if (!again) {
    problems += " href does not re-parse: " + again.error();
  } else if (href(*again) != href(*result)) {
    problems += " href re-parses as " + test::printable(href(*again));
  }
  return problems;
}

TEST(url_conformance, MatchesTheTable) {
  REQUIRE_CONFORMANCE_DATA(test::conformance_path());
  ASSERT_TRUE(test::file_is_as_recorded(test::conformance_path(), test::kUrlTestDataSha256));
  std::string error;
  auto cases = test::load_conformance(error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(cases.empty()) << "no case read from " << test::conformance_path();

  std::set<std::string> known;
  for (const auto& k : kKnownFailures) known.insert(k.input);
  size_t passed = 0, known_failed = 0;
  for (const auto& c : cases) {
    std::string problem = check(c);
    if (problem.empty()) {
      ++passed;
      continue;
    }
    if (known.count(c.input)) {
      ++known_failed;
      continue;
    }
    ADD_FAILURE() << "input \"" << test::printable(c.input) << "\" base \""
                  << test::printable(c.base.value_or("(none)")) << "\":" << problem;
  }
  std::printf("%zu cases passed, %zu known differences\n", passed, known_failed);
}

// WPT's way: the input as the host of "https://{input}/x"; an empty input is skipped there.
std::string check_host(const test::HostCase& c) {
  auto result = parse("https://" + c.input + "/x");
  if (!c.output) {
    return result ? "parsed as " + test::printable(href(*result)) + " but should fail" : "";
  }
  if (!result) return "failed: " + result.error();
  std::string problems;
  auto expect = [&](const char* field, const std::string& actual, const std::string& wanted) {
    if (actual != wanted) {
      problems += std::string(" ") + field + "=" + test::printable(actual) + " (want " +
                  test::printable(wanted) + ")";
    }
  };
  expect("host", host_text(*result), *c.output);
  expect("hostname", hostname(*result), *c.output);
  expect("pathname", pathname(*result), "/x");
  expect("href", href(*result), "https://" + *c.output + "/x");
  return problems;
}

void check_host_file(const char* file, std::string_view recorded_sha256) {
  ASSERT_TRUE(test::file_is_as_recorded(test::conformance_path(file), recorded_sha256));
  std::string error;
  auto cases = test::load_host_cases(file, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(cases.empty()) << "no case read from " << test::conformance_path(file);
  std::set<std::string> known;
  for (const auto& k : kKnownHostFailures) known.insert(k.input);
  size_t passed = 0, known_failed = 0, skipped = 0;
  for (const auto& c : cases) {
    if (c.input.empty()) {
      ++skipped;
      continue;
    }
    std::string problem = check_host(c);
    if (problem.empty()) {
      ++passed;
      EXPECT_FALSE(known.count(c.input))
          << "listed as a known difference but passes: \"" << test::printable(c.input) << "\"";
      continue;
    }
    if (known.count(c.input)) {
      ++known_failed;
      continue;
    }
    ADD_FAILURE() << file << " input \"" << test::printable(c.input) << "\":" << problem;
  }
  std::printf("%s: %zu cases passed, %zu known differences, %zu empty inputs skipped\n", file,
              passed, known_failed, skipped);
}

TEST(url_conformance, HostsOfToAscii) {
  REQUIRE_CONFORMANCE_DATA(test::conformance_path("toascii.json"));
  check_host_file("toascii.json", test::kToAsciiSha256);
}

TEST(url_conformance, HostsOfIdnaTestV2) {
  REQUIRE_CONFORMANCE_DATA(test::conformance_path("IdnaTestV2.json"));
  check_host_file("IdnaTestV2.json", test::kIdnaTestV2Sha256);
}

}  // namespace
}  // namespace mirevo_web::url
