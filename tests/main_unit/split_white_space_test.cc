// Splitting at runs of Unicode white space, as the credential reply's status line is read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace mirevo_web {
namespace {

TEST(SplitUnicodeWhiteSpace, Table) {
  struct SplitCase {
    std::string text;
    std::vector<std::string_view> pieces;
  };
  const SplitCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"HTTP/1.1 200 OK\r", {"HTTP/1.1", "200", "OK"}},
      {"  a \t\n b  ", {"a", "b"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"a\xE2\x80\xA8\xE2\x80\xA9"
       "b",
       {"a", "b"}},
      {"\xFF a", {"\xFF", "a"}},
      {"caf\xC3\xA9 x", {"caf\xC3\xA9", "x"}},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(split_unicode_white_space(test_case.text), test_case.pieces) << test_case.text;
  }
}

}  // namespace
}  // namespace mirevo_web
