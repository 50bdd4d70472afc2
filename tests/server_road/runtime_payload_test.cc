/*
 * Tests unpack_runtime_payload and its helpers by running a fixture unpacker under the Node
 * binary, with FIXTURE_UNPACK_MODE choosing how it answers, and checking either the parsed answer
 * or the exact error code and message. The table-driven suites cover accepted answers and
 * refusals, and describe_payload_error turns each refusal into a fixed title plus a detail made of
 * explanation, message and code. The process tests share one RunningUnpackers set across
 * start_unpacker, end_running_unpackers and finish_unpacker. They use its on_start/on_end
 * callbacks and marker files to check that the unpacker's group is ended before the reap and that
 * starts are refused afterwards. spawn_runtime_gc is checked for its arguments and its reaping.
 */
#include "runtime_payload/runtime_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "runtime_payload/testing.h"
#include "test_support.h"

namespace mirevo_web::runtime_payload {
namespace {

using namespace std::chrono_literals;
using server_road_test::kFixtureDir;
using server_road_test::kNodeBin;
using server_road_test::read_file;
using server_road_test::ScopedEnv;
using server_road_test::TempDir;
using server_road_test::wait_for;

// Payload directory handed to every unpack; the tests expect unpack.mjs inside it, as the gc argv
// and the missing-unpacker case show.
const std::filesystem::path kPayloadDir = kFixtureDir / "payload";

// Fallback explanation; the table at the end maps extract-failed, the empty code and any unknown
// code to it.
const std::string kGeneral = "解包运行时失败。";

struct AcceptCase {
  const char* mode;
  // Only "unpacked-true" expects true; "unpacked-string" expects false, so a non-boolean value
  // never counts as unpacked.
  bool unpacked;
};

// Lets gtest print the mode, not raw struct bytes, when a case fails.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.mode; }

class UnpackAcceptTest : public testing::TestWithParam<AcceptCase> {};

// Every accepted mode must give the same three paths, so progress lines, CRLF endings, a missing
// final newline or long progress output do not change what is parsed.
TEST_P(UnpackAcceptTest, AcceptsTheAnswer) {
  ScopedEnv mode("FIXTURE_UNPACK_MODE", GetParam().mode);
  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir);
  // ASSERT stops the test before result-> is read on a refusal, and streams code and message so
  // the refusal is readable.
  ASSERT_TRUE(result) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->server_js, "/rt/app/server.js");
  EXPECT_EQ(result->runtime_root, "/rt");
  EXPECT_EQ(result->runtime_dir, "/rt/v1");
  EXPECT_EQ(result->unpacked, GetParam().unpacked);
}

// Test names are built from the mode with '-' turned into '_', because gtest names allow only
// letters, digits and underscores; "no-trailing-newline" becomes "no_trailing_newline".
INSTANTIATE_TEST_SUITE_P(Table, UnpackAcceptTest,
                         testing::Values(AcceptCase{"good", false}, AcceptCase{"progress", false},
                                         AcceptCase{"crlf", false},
                                         AcceptCase{"no-trailing-newline", false},
                                         AcceptCase{"unpacked-true", true},
                                         AcceptCase{"long-progress", false},
                                         AcceptCase{"unpacked-string", false}),
                         [](const testing::TestParamInfo<AcceptCase>& info) {
                           std::string name = info.param.mode;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

struct FailCase {
  const char* mode;
  std::string code;
  std::string message;
  std::string detail;  // empty: not checked
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.mode; }

class UnpackFailTest : public testing::TestWithParam<FailCase> {};

// Each refusal must carry exactly the expected code and message, and the title is the same for
// every code.
TEST_P(UnpackFailTest, RefusesWithTheExactError) {
  const FailCase& c = GetParam();
  ScopedEnv mode("FIXTURE_UNPACK_MODE", c.mode);
  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, c.code);
  EXPECT_EQ(result.error().message, c.message);
  // Detail is explanation, a blank line, then message followed by the code in full-width
  // parentheses; "fail-empty-code" shows that an empty code leaves empty parentheses.
  auto [title, detail] = describe_payload_error(result.error());
  EXPECT_EQ(title, "无法准备运行时");
  if (!c.detail.empty()) {
    EXPECT_EQ(detail, c.detail);
  }
}

// In "fail-huge" both fields are cut to 4096 bytes before the marker: 9 bytes of "disk-full" plus
// 4087 'c', and 5 raw bytes, including ESC and NUL, plus 4091 'm'. Because the cut code is no
// longer exactly "disk-full", its detail falls back to the general explanation. "flood" shows that
// stdout is refused once it passes 1048576 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackFailTest,
    testing::Values(
        FailCase{"fail-code", "disk-full", "x",
                 "磁盘空间不足，无法解包运行时。请清理磁盘后重试。\n\n详情：x（disk-full）"},
        FailCase{"fail-code-number", "extract-failed", "m",
                 kGeneral + "\n\n详情：m（extract-failed）"},
        FailCase{"fail-only-ok", "extract-failed", "解包运行时失败",
                 "解包运行时失败。\n\n详情：解包运行时失败（extract-failed）"},
        FailCase{"array", "extract-failed", "解包运行时失败",
                 "解包运行时失败。\n\n详情：解包运行时失败（extract-failed）"},
        FailCase{"fail-empty-code", "", "e", kGeneral + "\n\n详情：e（）"},
        FailCase{"fail-exit-2", "lock-timeout", "busy",
                 "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。\n\n详情：busy"
                 "（lock-"
                 "timeout）"},
        FailCase{"ok-string", "extract-failed", "解包运行时失败", ""},
        FailCase{"exit-3", "extract-failed", "解包器报告成功但退出码为 Some(3)",
                 kGeneral + "\n\n详情：解包器报告成功但退出码为 Some(3)（extract-failed）"},
        FailCase{"signal", "extract-failed", "解包器报告成功但退出码为 None", ""},
        FailCase{"only-server-js", "extract-failed", "解包器输出缺少字段 runtimeRoot", ""},
        FailCase{"only-ok", "extract-failed", "解包器输出缺少字段 serverJs", ""},
        FailCase{"server-js-number", "extract-failed", "解包器输出缺少字段 serverJs", ""},
        FailCase{"blank", "extract-failed", "解包器无任何输出",
                 kGeneral + "\n\n详情：解包器无任何输出（extract-failed）"},
        FailCase{"silent", "extract-failed", "解包器无任何输出", ""},
        // Cut like a server's tail: 4096 bytes, then how much was left out.
        FailCase{"fail-huge", "disk-full" + std::string(4087, 'c') + "…（已截断 913 字节）",
                 std::string("\x1b[2J\0", 5) + std::string(4091, 'm') + "…（已截断 995909 字节）",
                 kGeneral + "\n\n详情：" + std::string("\x1b[2J\0", 5) + std::string(4091, 'm') +
                     "…（已截断 995909 字节）（disk-full" + std::string(4087, 'c') +
                     "…（已截断 913 字节））"},
        FailCase{"flood", "extract-failed",
                 "解包器输出不是合法 JSON：标准输出超过 1048576 字节，应答应为一行 JSON",
                 kGeneral +
                     "\n\n详情：解包器输出不是合法 JSON：标准输出超过 1048576 字节，应答应为一行 "
                     "JSON（extract-failed）"}),
    [](const testing::TestParamInfo<FailCase>& info) {
      std::string name = info.param.mode;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The message quotes the unparsable answer but must stay within kPayloadErrorFieldLimit plus a
// truncation marker, with a seven-digit count used as the bound. Finding the marker's closing
// "字节）" at or after the limit shows that the marker sits at the cut.
TEST(UnpackTest, AReaderErrorThatQuotesAHugeAnswerIsCut) {
  ScopedEnv mode("FIXTURE_UNPACK_MODE", "not-json-huge");
  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir);
  ASSERT_FALSE(result);
  const std::string& message = result.error().message;
  EXPECT_EQ(message.rfind("解包器输出不是合法 JSON：", 0), 0u) << message.substr(0, 200);
  EXPECT_LE(message.size(),
            kPayloadErrorFieldLimit + std::string("…（已截断 1000000 字节）").size());
  EXPECT_NE(message.find("字节）", kPayloadErrorFieldLimit), std::string::npos);
}

TEST(UnpackTest, NonJsonLastLineWinsOverAnEarlierAnswer) {
  ScopedEnv mode("FIXTURE_UNPACK_MODE", "not-json-last");
  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "extract-failed");
  const std::string prefix = "解包器输出不是合法 JSON：";
  ASSERT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
  EXPECT_NE(result.error().message.find("line 1, column"), std::string::npos)
      << result.error().message;
}

// In "args" mode the fixture answers with its own arguments as a JSON array in serverJs, so
// parsing server_js shows the arguments passed after the script.
TEST(UnpackTest, PassesPayloadDirAndJsonFlag) {
  ScopedEnv mode("FIXTURE_UNPACK_MODE", "args");
  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir);
  ASSERT_TRUE(result) << result.error().message;
  auto args = nlohmann::json::parse(result->server_js);
  EXPECT_EQ(args, nlohmann::json::array({"--payload-dir", kPayloadDir.string(), "--json"}));
}

// An empty directory has no unpack.mjs, which is reported as payload-missing with the full path
// and the reinstall explanation, not as extract-failed.
TEST(UnpackTest, MissingUnpackerIsPayloadMissing) {
  TempDir empty;
  auto result = unpack_runtime_payload(kNodeBin, empty.path());
  ASSERT_FALSE(result);
  const std::string unpacker = (empty.path() / "unpack.mjs").string();
  EXPECT_EQ(result.error().code, "payload-missing");
  EXPECT_EQ(result.error().message, "随包解包器缺失：" + unpacker);
  EXPECT_EQ(describe_payload_error(result.error()).second,
            "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：随包解包器缺失：" + unpacker +
                "（payload-missing）");
}

// Failing to exec Node is an extract-failed error whose message ends in the strerror text for
// ENOENT.
TEST(UnpackTest, MissingNodeCannotRunTheUnpacker) {
  auto result = unpack_runtime_payload("/nonexistent/node", kPayloadDir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "extract-failed");
  EXPECT_EQ(result.error().message, "无法执行解包器：No such file or directory");
}

struct EndCase {
  const char* mode;
  bool killed;  // it or its child ignores SIGTERM, so only SIGKILL at the 3 s mark ends it
  bool child;   // it started a child in its group
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.mode; }

class EndRunningUnpackersTest : public testing::TestWithParam<EndCase> {};

// Waits up to 10 s for a marker file the fixture writes and parses the pid in it. It returns 0 on
// timeout so callers can ASSERT_NE; std::stol throws if the file holds no number.
pid_t pid_in(const std::string& path) {
  if (!wait_for([&] { return std::filesystem::exists(path); }, 10s)) return 0;
  return static_cast<pid_t>(std::stol(read_file(path)));
}

// Nobody reads or reaps the unpacker here (its owner is elsewhere on its way); the end still
// sees its whole group end, after SIGTERM, and SIGKILL only when one of it ignores that.
TEST_P(EndRunningUnpackersTest, EndsEveryUnpackerAndLetsNoneStartAfter) {
  const EndCase& c = GetParam();
  TempDir dir;
  const std::string marker = (dir.path() / "unpacker").string();
  ScopedEnv mode("FIXTURE_UNPACK_MODE", c.mode);
  ScopedEnv marker_env("FIXTURE_UNPACK_MARKER", marker);
  // Shared ownership, because start_unpacker takes the set and the set outlives each unpacker.
  auto running = std::make_shared<RunningUnpackers>();
  // Records callback calls in order, '+' for on_start and '-' for on_end, with the pid.
  std::vector<std::pair<char, pid_t>> told;
  running->on_start = [&](pid_t pid) { told.emplace_back('+', pid); };
  running->on_end = [&](pid_t pid) { told.emplace_back('-', pid); };

  auto started = start_unpacker(kNodeBin, kPayloadDir, {}, running);
  ASSERT_TRUE(started) << started.error().message;
  const pid_t pid = started->process.child.pid();
  // Waiting for the pid marker ensures the fixture is running before it is ended.
  ASSERT_NE(pid_in(marker + ".pid"), 0);
  const pid_t child = c.child ? pid_in(marker + ".child") : 0;
  if (c.child) {
    ASSERT_NE(child, 0);
    // The child's process group must equal the unpacker's pid, so the unpacker leads its own group
    // and a signal to that group reaches the child.
    ASSERT_EQ(::getpgid(child), pid) << "the child is not in the unpacker's group";
  }
  // on_start fires once at the start; on_end must not have fired yet.
  EXPECT_EQ(told, (std::vector<std::pair<char, pid_t>>{{'+', pid}}));

  // Times the end so that cases where SIGTERM is ignored prove SIGKILL waited about 3 s; 2900 ms
  // leaves clock slack.
  const auto start = std::chrono::steady_clock::now();
  end_running_unpackers(*running);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::filesystem::exists(marker + ".sigterm")) << "no SIGTERM came first";
  EXPECT_TRUE(server_road_test::process_gone(pid)) << "the end returned while it ran";
  if (c.child) {
    EXPECT_TRUE(std::filesystem::exists(marker + ".child-sigterm")) << "the child got no SIGTERM";
    EXPECT_TRUE(server_road_test::process_gone(child)) << "the end returned while its child ran";
  }
  // Not only the pid but its whole group must be empty when end_running_unpackers returns.
  EXPECT_FALSE(process_group_alive(pid));
  if (c.killed) {
    EXPECT_GE(elapsed, 2900ms) << "SIGKILL before its 3 s";
  }

  // Its owner reads the end of its output and reaps it; the set then lets go of it.
  auto finished = finish_unpacker(std::move(*started));
  // The unpacker was ended before answering, so finishing reports the no-output message.
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "解包器无任何输出");
  // on_end fires only at the reap in finish_unpacker, not in end_running_unpackers.
  EXPECT_EQ(told, (std::vector<std::pair<char, pid_t>>{{'+', pid}, {'-', pid}}));
  EXPECT_TRUE(running->pidfds.empty());

  // After an end, the set refuses any new start with extract-failed.
  auto refused = start_unpacker(kNodeBin, kPayloadDir, {}, running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "extract-failed");
  EXPECT_EQ(refused.error().message, "无法执行解包器：桌面壳正在退出");
}

// Same naming rule as above, done with std::replace.
INSTANTIATE_TEST_SUITE_P(Table, EndRunningUnpackersTest,
                         testing::Values(EndCase{"hang", false, false},
                                         EndCase{"hang-stubborn", true, false},
                                         EndCase{"hang-with-child", false, true},
                                         EndCase{"hang-with-stubborn-child", true, true}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           std::string name = info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// An unpacker that answers and exits while a child of its group runs: the child is ended before
// the unpacker is reaped, and the watchdog is told to let go only once the group is empty.
TEST(UnpackTest, WhatAnUnpackerLeavesInItsGroupIsEndedBeforeItsReap) {
  TempDir dir;
  const std::string marker = (dir.path() / "unpacker").string();
  ScopedEnv mode("FIXTURE_UNPACK_MODE", "answer-leaving-child");
  ScopedEnv marker_env("FIXTURE_UNPACK_MARKER", marker);
  auto running = std::make_shared<RunningUnpackers>();
  std::vector<std::pair<pid_t, bool>> ended;  // the group, and whether anybody was left in it
  // Records, at the moment of letting go, whether anything in the group is still alive.
  running->on_end = [&](pid_t pid) { ended.emplace_back(pid, process_group_alive(pid)); };

  auto result = unpack_runtime_payload(kNodeBin, kPayloadDir, running);
  ASSERT_TRUE(result) << result.error().message;
  const pid_t child = pid_in(marker + ".child");
  ASSERT_NE(child, 0);
  EXPECT_TRUE(std::filesystem::exists(marker + ".child-sigterm")) << "the child got no SIGTERM";
  EXPECT_TRUE(server_road_test::process_gone(child)) << "the child outlived the unpacker";
  ASSERT_EQ(ended.size(), 1u);
  // Exactly one on_end, and it came only after the group was empty.
  EXPECT_FALSE(ended[0].second) << "let go of while its group was not empty";
  EXPECT_TRUE(running->pidfds.empty());
}

// Codes match exactly: "Disk-Full" and "disk-full " (trailing space) fall back to the general
// explanation, and so do the empty and unknown codes.
TEST(DescribePayloadErrorTest, ExplanationTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"disk-full", "磁盘空间不足，无法解包运行时。请清理磁盘后重试。"},
      {"lock-timeout", "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。"},
      {"payload-missing", "随包运行时载荷缺失或已损坏。请重新安装应用。"},
      {"payload-corrupt", "随包运行时载荷缺失或已损坏。请重新安装应用。"},
      {"zstd-unsupported", "随包 Node 运行时不支持 zstd 解压。应用可能已损坏，请重新安装。"},
      {"runtime-root-unwritable",
       "运行时目录不可写。请检查该路径的权限，或经 MIREVO_WEB_RUNTIME_ROOT 指定其他位置。"},
      {"extract-failed", kGeneral},
      {"", kGeneral},
      {"Disk-Full", kGeneral},
      {"disk-full ", kGeneral},
      {"something-new", kGeneral},
  };
  for (const auto& [code, explanation] : table) {
    // from_text builds an error straight from a code and a message, with no unpacker run.
    auto error = RuntimePayloadError::from_text(code, "msg");
    auto [title, detail] = describe_payload_error(error);
    EXPECT_EQ(title, "无法准备运行时");
    EXPECT_EQ(detail, explanation + "\n\n详情：msg（" + code + "）") << code;
  }
}

// Only JSON string values count: a number, a null or a missing key all give the same missing-field
// message, and a non-object value yields an error too.
TEST(RequireUnpackStringFieldTest, OnlyJsonStrings) {
  auto value = nlohmann::json::parse(R"({"a":"x","n":1,"z":null})");
  auto a = require_unpack_string_field(value, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "x");
  for (const char* key : {"n", "z", "missing"}) {
    auto field = require_unpack_string_field(value, key);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().code, "extract-failed");
    EXPECT_EQ(field.error().message, std::string("解包器输出缺少字段 ") + key);
  }
  EXPECT_FALSE(require_unpack_string_field(nlohmann::json::array({"a"}), "a"));
}

// spawn_runtime_gc returns nothing, so the test waits for the fixture's report file. A root
// containing a space and a dir containing a non-ASCII letter must each arrive as single, unchanged
// argv elements.
TEST(RuntimeGcTest, RunsDetachedWithTheExactArgumentsAndLeavesNoZombie) {
  TempDir dir;
  const auto report_path = dir.path() / "gc.json";
  ScopedEnv out("FIXTURE_GC_OUT", report_path.string());
  const std::string root = "/tmp/runtime root";
  const std::string runtime_dir = "/tmp/runtime root/v2 ü";
  spawn_runtime_gc(kNodeBin, kPayloadDir, root, runtime_dir);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(report_path); }, 10s));
  auto report = nlohmann::json::parse(read_file(report_path));
  EXPECT_EQ(report["argv"], nlohmann::json::array({(kPayloadDir / "unpack.mjs").string(), "--gc",
                                                   "--runtime-root", root, "--keep", runtime_dir}));
  // /proc/<pid> stays while a zombie is unreaped, so its vanishing shows the gc process was
  // reaped.
  const int pid = report["pid"];
  EXPECT_TRUE(
      wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 10s))
      << "the clean-up process was not reaped";
}

// A gc start failure returns nothing to the caller and only prints a prefixed line with the
// strerror text to stderr.
TEST(RuntimeGcTest, StartFailureIsOnlyPrinted) {
  testing::internal::CaptureStderr();
  spawn_runtime_gc("/nonexistent/node", kPayloadDir, "/r", "/r/v");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[desktop] 运行时回收未能启动（已忽略）: No such file or directory\n");
}

}  // namespace
}  // namespace mirevo_web::runtime_payload
