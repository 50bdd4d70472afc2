// The shared URL conformance table, read at run time from the checkout's sibling shared/.
#pragma once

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

// Control and non-ASCII bytes as \xNN, for readable failure messages.
std::string printable(std::string_view text);

}  // namespace mirevo_web::url::test
