// The shared URL conformance table, read at run time from the checkout's sibling shared/.
#pragma once

#include <optional>
#include <string>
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

std::string conformance_path();

// Empty with `error` set when the file is missing or unreadable.
std::vector<ConformanceCase> load_conformance(std::string& error);

// Control and non-ASCII bytes as \xNN, for readable failure messages.
std::string printable(std::string_view text);

}  // namespace mirevo_web::url::test
