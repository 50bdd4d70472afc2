// Every case of the shared conformance table, with a short list of known differences.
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

// Inputs whose result we knowingly differ on, and why. None at present: GLib's IDN agrees with
// the table everywhere. An IDN difference would be listed here as, for example,
//   {"http://\u0661.a/", "GLib does not apply the bidi rules to labels"},
constexpr std::array<KnownFailure, 0> kKnownFailures{};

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
  if (!std::filesystem::exists(test::conformance_path())) {
    GTEST_SKIP() << "no conformance data at " << test::conformance_path();
  }
  std::string error;
  auto cases = test::load_conformance(error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GT(cases.size(), 800u);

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

}  // namespace
}  // namespace mirevo_web::url
