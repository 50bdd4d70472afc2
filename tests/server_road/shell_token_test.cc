/*
 * Checks that the shell token comes from MIREVO_WEB_SHELL_TOKEN when the value, with surrounding
 * blanks (including non-ASCII spaces) stripped, is exactly 64 hex digits, lowercased; any other
 * value, empty or unset gives a fresh random 64-digit lowercase hex token. A parameterised table
 * drives init_shell_token through each value under a ScopedEnv, and token_from_env_value is
 * checked on its own. One test races sixteen threads on get_shell_token to show that it makes its
 * token once and reads the variable only at that first call.
 */
#include "shell_token/shell_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "shell_token/testing.h"
#include "test_support.h"

namespace mirevo_web::shell_token {
namespace {

using server_road_test::ScopedEnv;

// The same 64 digits in both cases: the table expects upper-case input to come back as kLower.
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every token must have this form, whether it was taken from the variable or made at random.
bool is_random_form(const std::string& token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct TokenCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<std::string> expected;  // none: a random token
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class ShellTokenEnvTest : public testing::TestWithParam<TokenCase> {};

TEST_P(ShellTokenEnvTest, InitShellTokenFollowsTheVariable) {
  const TokenCase& c = GetParam();
  // With no value the variable is unset, which is what the "unset" case tests.
  ScopedEnv env("MIREVO_WEB_SHELL_TOKEN", c.value);
  const std::string token = init_shell_token();
  EXPECT_TRUE(is_random_form(token)) << token.size();
  if (c.expected) {
    EXPECT_EQ(token, *c.expected);
  } else {
    // Two random tokens never agree, and neither is the variable's digits.
    const std::string again = init_shell_token();
    EXPECT_NE(token, again);
    if (c.value) {
      // A rejected value must not leak into the random token: its first 60 digits must appear
      // nowhere in it.
      EXPECT_EQ(token.find(kLower.substr(0, 60)), std::string::npos);
    }
  }
}

// The two non-ASCII cases differ by one byte: 62 digits plus "é" (2 bytes in UTF-8) is 64 bytes,
// and 63 digits plus "é" is 64 characters but 65 bytes. Both are rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellTokenEnvTest,
    testing::Values(
        TokenCase{"upper_with_blanks", " \t" + kUpper + " \n", kLower},
        TokenCase{"lower", kLower, kLower},
        TokenCase{"mixed_case", "aBcDeF" + kLower.substr(6), "abcdef" + kLower.substr(6)},
        TokenCase{"unicode_blanks", "\u3000" + kUpper + "\u00a0", kLower},
        TokenCase{"digits_63", kLower.substr(0, 63), std::nullopt},
        TokenCase{"digits_65", kLower + "0", std::nullopt},
        TokenCase{"letter_g", kLower.substr(0, 63) + "g", std::nullopt},
        TokenCase{"inner_blank", kLower.substr(0, 32) + " " + kLower.substr(33), std::nullopt},
        TokenCase{"non_ascii_64_bytes", kLower.substr(0, 62) + "\u00e9", std::nullopt},
        TokenCase{"non_ascii_64_chars", kLower.substr(0, 63) + "\u00e9", std::nullopt},
        TokenCase{"fullwidth_digit", kLower.substr(0, 61) + "\uff10", std::nullopt},
        TokenCase{"not_utf8", kLower.substr(0, 63) + "\xff", std::nullopt},
        TokenCase{"empty", std::string(), std::nullopt},
        TokenCase{"unset", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(ShellTokenTest, TokenFromEnvValue) {
  EXPECT_EQ(token_from_env_value("  " + kUpper + "  "), kLower);
  // 63 digits is one short of the required 64, so there is no token.
  EXPECT_EQ(token_from_env_value(kLower.substr(1)), std::nullopt);
  EXPECT_EQ(token_from_env_value(""), std::nullopt);
}

// The only test that touches the once-cell: concurrent first calls make one token, read once.
TEST(ShellTokenTest, GetShellTokenIsMadeOnceForAllThreads) {
  ScopedEnv env("MIREVO_WEB_SHELL_TOKEN", kUpper);
  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::vector<const std::string*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // This is a start barrier: each thread counts itself in and spins until all 16 have, so the
      // first calls to get_shell_token overlap as closely as possible.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      // The address is stored, not the text: equal addresses prove that all threads share one
      // string.
      seen[i] = &get_shell_token();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string* token : seen) {
    ASSERT_EQ(token, seen[0]);
  }
  EXPECT_EQ(*seen[0], kLower);

  // The variable is read only at the first call.
  ScopedEnv changed("MIREVO_WEB_SHELL_TOKEN", std::string(64, 'e'));
  EXPECT_EQ(get_shell_token(), kLower);
  EXPECT_EQ(&get_shell_token(), seen[0]);
}

}  // namespace
}  // namespace mirevo_web::shell_token
