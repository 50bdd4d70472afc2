// The shared URL and host conformance data, read at run time from the checkout's sibling
// shared/, and the replayable random source of the robustness runs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo_web::url::test {

struct ConformanceCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  // Expected getter values, in the order of kFields; unused for failure cases.
  std::vector<std::string> expected;
  std::optional<std::string> origin;
};

inline constexpr const char* kFields[] = {"href",     "protocol", "username", "password", "host",
                                          "hostname", "port",     "pathname", "search",   "hash"};

// One row of the host data: `output` is the expected host, or none when the host must fail.
struct HostCase {
  std::string input;
  std::optional<std::string> output;
};

// The files live in the checkout's sibling shared/conformance/ (or MIREVO_CONFORMANCE_DIR),
// which a clone outside CI may lack; the tests skip without them, except under CI (CI=true),
// where that is a failure.
std::string conformance_path(std::string_view file = "urltestdata.json");
bool conformance_data_required();

// The data files as their READMEs record them (src/url/data/README.md and the conformance
// folder's): SHA-256, lowercase hex.
inline constexpr std::string_view kUrlTestDataSha256 =
    "f11f7dc444cc9dcb01fd5c1de13720cdc55e579d0f0412e760c081403e3c4684";
inline constexpr std::string_view kToAsciiSha256 =
    "644eba9d5b593df8095cfa307222f3014542ff9cc02d555f8e5660059d80470f";
inline constexpr std::string_view kIdnaTestV2Sha256 =
    "338192b9815dbdace6c035cb1acd50cd737070cd67d6e3f620d2543f63eb0cbb";
inline constexpr std::string_view kNormalizationTestSha256 =
    "d6738bda6296b3cf41c2a8ce82d451e6e66d2ef2f5659a7b09ef8fa8769b0456";

// Success when the file at `path` has the SHA-256 `recorded`: a truncated or changed data file
// fails here, naming both digests, instead of passing with fewer rows. Updating a file means
// recording its new digest here and in its README.
::testing::AssertionResult file_is_as_recorded(const std::string& path, std::string_view recorded);

// Empty with `error` set when the file is missing or unreadable.
std::vector<ConformanceCase> load_conformance(std::string& error);
std::vector<HostCase> load_host_cases(std::string_view file, std::string& error);

// splitmix64: small, fast and the same everywhere, so a failure can be replayed.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

// Control and non-ASCII bytes as \xNN, for readable failure messages.
std::string printable(std::string_view text);

}  // namespace mirevo_web::url::test
