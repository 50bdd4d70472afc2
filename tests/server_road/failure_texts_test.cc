/*
 * Checks the title and detail texts the application shows when the local server fails to start,
 * and when it exits on its own. A table of cases, one per ServerStartError variant and edge value,
 * runs each through describe_start_error, and each case's name becomes its test name. Two more
 * tests cover timeout_whole_seconds rounding and describe_server_exit. All detail texts follow the
 * same pattern: the error-output tail is trimmed, and a blank tail drops the whole error-output
 * section.
 */
#include "main/failure_texts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <limits>

#include "main/testing.h"

namespace mirevo_web {
namespace {

using server_supervisor::ExitedEarly;
using server_supervisor::NotReady;
using server_supervisor::PortUnavailable;
using server_supervisor::ServerStartError;

// `error` holds the variant under test; `title` and `detail` are the exact strings
// describe_start_error must return for it.
struct Case {
  const char* name;
  ServerStartError error;
  std::string title;
  std::string detail;
};

// GoogleTest finds this by argument lookup, so a failing parameter is reported by its case name
// alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DescribeStartErrorTest : public testing::TestWithParam<Case> {};

TEST_P(DescribeStartErrorTest, TitleAndDetail) {
  auto [title, detail] = describe_start_error(GetParam().error);
  EXPECT_EQ(title, GetParam().title);
  EXPECT_EQ(detail, GetParam().detail);
}

// The shared ending of every timeout detail, after its "N 秒（M ms）" part.
const std::string kTimeoutTail = "内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。";

// Timeout seconds round half up from milliseconds: 499 gives 0, 500 gives 1, 1499 gives 1 and 1500
// gives 2. Exit codes 0 and -1 print as given, and a missing code reads as an unknown exit code.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeStartErrorTest,
    testing::Values(
        Case{"port", PortUnavailable{31415}, "无法启动：端口不可用",
             "本地服务器找不到可用端口（从 31415 "
             "起的一段范围均被占用）。\n请关闭占用端口的程序后重试。"},
        Case{"timeout_60000", NotReady{60000}, "启动超时",
             "本地服务器在 60 秒（60000ms）" + kTimeoutTail},
        Case{"timeout_1500", NotReady{1500}, "启动超时",
             "本地服务器在 2 秒（1500ms）" + kTimeoutTail},
        Case{"timeout_1499", NotReady{1499}, "启动超时",
             "本地服务器在 1 秒（1499ms）" + kTimeoutTail},
        Case{"timeout_0", NotReady{0}, "启动超时", "本地服务器在 0 秒（0ms）" + kTimeoutTail},
        Case{"timeout_499", NotReady{499}, "启动超时", "本地服务器在 0 秒（499ms）" + kTimeoutTail},
        Case{"timeout_500", NotReady{500}, "启动超时", "本地服务器在 1 秒（500ms）" + kTimeoutTail},
        Case{"timeout_2500", NotReady{2500}, "启动超时",
             "本地服务器在 3 秒（2500ms）" + kTimeoutTail},
        Case{"timeout_max", NotReady{std::numeric_limits<uint64_t>::max()}, "启动超时",
             "本地服务器在 18446744073709552 秒（18446744073709551615ms）" + kTimeoutTail},
        Case{"exit_3", ExitedEarly{3, "  boom\nline 2 \n"}, "本地服务器启动失败",
             "本地服务器在就绪前退出（退出码 3）。\n\n错误输出：\nboom\nline 2"},
        Case{"exit_0", ExitedEarly{0, "x"}, "本地服务器启动失败",
             "本地服务器在就绪前退出（退出码 0）。\n\n错误输出：\nx"},
        Case{"exit_negative", ExitedEarly{-1, ""}, "本地服务器启动失败",
             "本地服务器在就绪前退出（退出码 -1）。"},
        Case{"no_code_spawn", ExitedEarly{std::nullopt, "[spawn error] No such file or directory"},
             "本地服务器启动失败",
             "本地服务器在就绪前退出（未知退出码）。\n\n错误输出：\n[spawn error] No such file or "
             "directory"},
        Case{"empty_tail", ExitedEarly{std::nullopt, ""}, "本地服务器启动失败",
             "本地服务器在就绪前退出（未知退出码）。"},
        Case{"blank_tail", ExitedEarly{7, " \n\t\u3000 "}, "本地服务器启动失败",
             "本地服务器在就绪前退出（退出码 7）。"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TimeoutWholeSecondsTest, RoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(timeout_whole_seconds(60000), 60u);
  EXPECT_EQ(timeout_whole_seconds(1500), 2u);
  EXPECT_EQ(timeout_whole_seconds(1499), 1u);
  EXPECT_EQ(timeout_whole_seconds(0), 0u);
  // u64::MAX / 1000 as a double, rounded: 18446744073709551.615 -> 18446744073709552.
  EXPECT_EQ(timeout_whole_seconds(std::numeric_limits<uint64_t>::max()), 18446744073709552u);
}

// A server that ends on its own reads like one that exits before it is ready.
TEST(DescribeServerExitTest, StatusAndTrimmedTail) {
  // A status with no exit code reads as an unknown exit code, whatever signal it carries (here
  // SIGKILL or SIGSEGV).
  struct ExitCase {
    ExitStatus status;
    std::string tail;
    std::string detail;
  };
  const ExitCase cases[] = {
      {ExitStatus{7, 0}, "  bye\n", "本地服务器意外退出（退出码 7）。\n\n错误输出：\nbye"},
      {ExitStatus{0, 0}, "", "本地服务器意外退出（退出码 0）。"},
      {ExitStatus{std::nullopt, SIGKILL}, " \n", "本地服务器意外退出（未知退出码）。"},
      {ExitStatus{std::nullopt, SIGSEGV}, "a\nb",
       "本地服务器意外退出（未知退出码）。\n\n错误输出：\na\nb"},
  };
  // Every status gets the same title, so only the detail varies from case to case.
  for (const ExitCase& c : cases) {
    auto [title, detail] = describe_server_exit(c.status, c.tail);
    EXPECT_EQ(title, "本地服务器已退出");
    EXPECT_EQ(detail, c.detail);
  }
}

}  // namespace
}  // namespace mirevo_web
