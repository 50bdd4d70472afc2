// The shared URL and host conformance data, read at run time from the checkout's sibling
// shared/, and the replayable random source of the robustness runs.
#pragma once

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
