/*
 * Tests how build_server_config derives the port, timeouts and environment entries from the
 * shell's environment and a credential, and how spawn_server starts the fixture server with them.
 * In "report" mode the fixture writes its argv, execArgv, cwd, pid, process group and environment
 * to a JSON file, which spawn_and_report reads back after the child exits successfully. Other
 * cases check server_working_dir and the output tail. That tail keeps the last 4096 bytes of valid
 * UTF-8: trim_output_tail cuts at character boundaries and append_output_chunk converts each chunk
 * on its own.
 */
#include "server_supervisor/server_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "server_supervisor/testing.h"
#include "shell_token/shell_token.h"
#include "test_support.h"

namespace mirevo_web::server_supervisor {
namespace {

using namespace std::chrono_literals;
using server_road_test::free_port;
using server_road_test::kFixtureDir;
using server_road_test::kNodeBin;
using server_road_test::read_file;
using server_road_test::ScopedCwd;
using server_road_test::ScopedEnv;
using server_road_test::TempDir;
using server_road_test::wait_for;
using server_road_test::write_file;
using Json = nlohmann::json;

// Fixture server script used by the spawn tests; its directory is the working directory the child
// is expected to get.
const std::filesystem::path kServerJs = kFixtureDir / "server.mjs";

// A nullopt value means MIREVO_WEB_DESKTOP_PORT is unset.
struct PortCase {
  std::optional<std::string> value;
  uint16_t expected;
};

// Quotes the value so leading and trailing whitespace is visible in failure output.
void PrintTo(const PortCase& c, std::ostream* os) {
  if (c.value) {
    *os << '"' << *c.value << '"';
  } else {
    *os << "unset";
  }
}

class DesktopPortTest : public testing::TestWithParam<PortCase> {};

// The parser alone and build_server_config reading the variable must agree on every case.
TEST_P(DesktopPortTest, FirstPortRule) {
  const PortCase& c = GetParam();
  EXPECT_EQ(first_port_from_env_value(c.value), c.expected);
  ScopedEnv env("MIREVO_WEB_DESKTOP_PORT", c.value);
  EXPECT_EQ(build_server_config(kServerJs, kNodeBin, std::nullopt).first_port, c.expected);
}

// Surrounding ASCII and Unicode spaces (no-break, ideographic) are trimmed and a single leading
// '+' is allowed. Leading zeros are allowed, and 0 is kept. A '-' sign (even "-0"), inner spaces,
// extra signs, values above 65535, 20-digit overflow or non-UTF-8 all give 31415.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopPortTest,
    testing::Values(PortCase{" 8080 ", 8080}, PortCase{"+8080", 8080}, PortCase{" +8080\t", 8080},
                    PortCase{"-1", 31415}, PortCase{"-0", 31415}, PortCase{"65536", 31415},
                    PortCase{"65535", 65535}, PortCase{"80a", 31415}, PortCase{"+", 31415},
                    PortCase{"++80", 31415}, PortCase{"", 31415}, PortCase{"   ", 31415},
                    PortCase{"8 080", 31415}, PortCase{"0", 0}, PortCase{"00080", 80},
                    PortCase{"000000000000000080", 80}, PortCase{"99999999999999999999", 31415},
                    PortCase{"\xff", 31415}, PortCase{"\u00a08080\u3000", 8080},
                    PortCase{std::nullopt, 31415}));

// With the source unset and no credential, only the release flag and the cwd are set; host, ready
// timeout and port span are constants.
TEST(BuildServerConfigTest, FixedFields) {
  ScopedEnv source("MIREVO_WEB_DEFAULT_SOURCE", std::nullopt);
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", "/some/dir");
  auto config = build_server_config("/rt/server.js", "/opt/app/node", std::nullopt);
  EXPECT_EQ(config.server_js, "/rt/server.js");
  EXPECT_EQ(config.node_bin, "/opt/app/node");
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.ready_timeout_ms, 60000u);
  EXPECT_EQ(config.port_span, 20);
  const std::map<std::string, std::string> expected = {{"MIREVO_WEB_DESKTOP_RELEASE", "1"},
                                                       {"MIREVO_WEB_DEFAULT_CWD", "/some/dir"}};
  EXPECT_EQ(config.env, expected);
}

// In inputs nullopt means unset; in expectations nullopt means no entry in config.env.
struct EnvCase {
  const char* name;
  std::optional<std::string> source;
  std::optional<std::string> cwd;
  std::optional<std::string> credential;
  std::optional<std::string> expected_source;
  std::optional<std::string> expected_cwd;  // "<cwd>": the test's working directory
  std::optional<std::string> expected_credential;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ServerEnvRuleTest : public testing::TestWithParam<EnvCase> {};

// The test runs inside a fresh TempDir, so "<cwd>" resolves to that directory.
TEST_P(ServerEnvRuleTest, EntriesFollowTheRules) {
  const EnvCase& c = GetParam();
  TempDir dir;
  ScopedCwd in_dir(dir.path());
  ScopedEnv source("MIREVO_WEB_DEFAULT_SOURCE", c.source);
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", c.cwd);
  auto config = build_server_config(kServerJs, kNodeBin, c.credential);
  // Returns nullopt when the key is absent, so absence is compared like a value.
  auto entry = [&](const char* key) -> std::optional<std::string> {
    auto found = config.env.find(key);
    if (found == config.env.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(entry("MIREVO_WEB_DEFAULT_SOURCE"), c.expected_source);
  auto expected_cwd = c.expected_cwd;
  if (expected_cwd == "<cwd>") expected_cwd = std::filesystem::current_path().string();
  EXPECT_EQ(entry("MIREVO_WEB_DEFAULT_CWD"), expected_cwd);
  EXPECT_EQ(entry("MIREVO_WEB_DESKTOP_CREDENTIAL"), c.expected_credential);
  EXPECT_EQ(entry("MIREVO_WEB_DESKTOP_RELEASE"), "1");
  // The four possible entries are release, cwd, source and credential.
  EXPECT_LE(config.env.size(), 4u);
}

const auto kNone = std::nullopt;

// Source is kept verbatim unless it is blank, empty or not UTF-8. Cwd falls back to the shell's
// directory when unset or not UTF-8, gets no entry when empty, and is otherwise kept verbatim,
// even relative or blank. Credential is kept verbatim unless blank or empty, and its length is
// counted untrimmed: " " + 32767 'c' + " " is 32769 bytes and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerEnvRuleTest,
    testing::Values(EnvCase{"all_unset", kNone, kNone, kNone, kNone, "<cwd>", kNone},
                    EnvCase{"source_padded", " word ", kNone, kNone, " word ", "<cwd>", kNone},
                    EnvCase{"source_blank", "  \t", kNone, kNone, kNone, "<cwd>", kNone},
                    EnvCase{"source_empty", "", kNone, kNone, kNone, "<cwd>", kNone},
                    EnvCase{"source_not_utf8", "\xff", kNone, kNone, kNone, "<cwd>", kNone},
                    EnvCase{"cwd_empty", kNone, "", kNone, kNone, kNone, kNone},
                    EnvCase{"cwd_relative", kNone, "rel/dir", kNone, kNone, "rel/dir", kNone},
                    EnvCase{"cwd_padded", kNone, " /x ", kNone, kNone, " /x ", kNone},
                    EnvCase{"cwd_blank", kNone, " ", kNone, kNone, " ", kNone},
                    EnvCase{"cwd_not_utf8", kNone, "/x\xff", kNone, kNone, "<cwd>", kNone},
                    EnvCase{"credential_padded", kNone, "/d", " secret ", kNone, "/d", " secret "},
                    EnvCase{"credential_blank", kNone, "/d", " \n ", kNone, "/d", kNone},
                    EnvCase{"credential_empty", kNone, "/d", "", kNone, "/d", kNone},
                    // The environment carries at most the store's limit.
                    EnvCase{"credential_at_the_limit", kNone, "/d", std::string(32768, 'c'), kNone,
                            "/d", std::string(32768, 'c')},
                    EnvCase{"credential_too_long", kNone, "/d", std::string(32769, 'c'), kNone,
                            "/d", kNone},
                    EnvCase{"credential_too_long_with_blanks", kNone, "/d",
                            " " + std::string(32767, 'c') + " ", kNone, "/d", kNone}),
    [](const testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

// Runs the fixture server in "report" mode and returns what it was given.
Json spawn_and_report(const ServerConfig& config, uint16_t port, const TempDir& dir) {
  // The mode and report variables are set before spawning so the child inherits them, and are
  // restored when this returns.
  const auto report_path = dir.path() / "report.json";
  ScopedEnv mode("FIXTURE_SERVER_MODE", "report");
  ScopedEnv report("FIXTURE_REPORT", report_path.string());
  auto spawned = spawn_server(config, port);
  // EXPECT rather than ASSERT so the helper can return a null Json, which callers check.
  EXPECT_TRUE(spawned) << spawned.error();
  if (!spawned) return Json();
  std::optional<ExitStatus> status;
  EXPECT_TRUE(wait_for(
      [&] {
        // The outer optional is whether polling worked, the inner whether the child has exited.
        auto polled = spawned->child.try_wait();
        if (polled && *polled) status = **polled;
        return status.has_value();
      },
      10s));
  // On failure prints the captured output tail of the child.
  EXPECT_TRUE(status && status->success()) << copy_output_tail(spawned->tail);
  if (!std::filesystem::exists(report_path)) return Json();
  auto parsed = Json::parse(read_file(report_path));
  // Adds the pid the shell saw, so tests can compare it with the pid the child reported.
  parsed["__child_pid"] = spawned->child.pid();
  return parsed;
}

TEST(SpawnServerTest, CommandLineEnvironmentAndProcessGroup) {
  TempDir dir;
  // ELECTRON_RUN_AS_NODE is set both in the shell and in config.env, yet the child must not see
  // it.
  ScopedEnv electron("ELECTRON_RUN_AS_NODE", "1");
  ScopedEnv source("MIREVO_WEB_DEFAULT_SOURCE", "  ");
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", dir.path().string());
  ScopedEnv inherited("SR_INHERITED_BY_SERVER", "yes");
  auto config = build_server_config(kServerJs, kNodeBin, std::string(" secret "));
  config.env["PORT"] = "1";                  // a fixed entry wins
  config.env["ELECTRON_RUN_AS_NODE"] = "1";  // never reaches the child
  const uint16_t port = free_port();
  Json report = spawn_and_report(config, port, dir);
  ASSERT_FALSE(report.is_null());

  // Node receives only the script; execArgv is empty because the default cwd has no .env files.
  EXPECT_EQ(report["argv"], Json::array({kNodeBin.string(), kServerJs.string()}));
  EXPECT_EQ(report["execArgv"], Json::array());
  // The child runs in the script's directory, compared after resolving links.
  EXPECT_EQ(report["cwd"], std::filesystem::canonical(kFixtureDir).string());
  // pgrp equal to pid shows the server leads its own process group.
  EXPECT_EQ(report["pgrp"], report["pid"]);
  EXPECT_EQ(report["pid"], report["__child_pid"]);

  const Json& env = report["env"];
  EXPECT_FALSE(env.contains("ELECTRON_RUN_AS_NODE"));
  EXPECT_EQ(env["PORT"], std::to_string(port));
  EXPECT_EQ(env["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(env["MIREVO_WEB_AUTOSTART"], "1");
  EXPECT_EQ(env["MIREVO_WEB_DESKTOP"], "1");
  EXPECT_EQ(env["MIREVO_WEB_DESKTOP_RELEASE"], "1");
  // The shell passes its own token and pid so the server can identify it.
  EXPECT_EQ(env["MIREVO_WEB_SHELL_TOKEN"], shell_token::get_shell_token());
  EXPECT_EQ(env["MIREVO_WEB_SHELL_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["MIREVO_WEB_NODE_BIN"], kNodeBin.string());
  EXPECT_EQ(env["MIREVO_WEB_DEFAULT_CWD"], dir.path().string());
  EXPECT_EQ(env["MIREVO_WEB_DEFAULT_SOURCE"], "  ");  // no entry: inherited unchanged
  EXPECT_EQ(env["MIREVO_WEB_DESKTOP_CREDENTIAL"], " secret ");
  EXPECT_EQ(env["SR_INHERITED_BY_SERVER"], "yes");
}

// A credential of only spaces gets no entry, and with the shell's variable unset the child sees
// none.
TEST(SpawnServerTest, NoCredentialEntryLeavesTheShellsValue) {
  TempDir dir;
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", dir.path().string());
  ScopedEnv credential("MIREVO_WEB_DESKTOP_CREDENTIAL", std::nullopt);
  ScopedEnv source("MIREVO_WEB_DEFAULT_SOURCE", " word ");
  auto config = build_server_config(kServerJs, kNodeBin, std::string("   "));
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_FALSE(report["env"].contains("MIREVO_WEB_DESKTOP_CREDENTIAL"));
  EXPECT_EQ(report["env"]["MIREVO_WEB_DEFAULT_SOURCE"], " word ");
}

// An empty default cwd gets no entry, so the child inherits the empty value, and no env-file flags
// are added even though the shell's directory holds a .env.
TEST(SpawnServerTest, EmptyDefaultCwdIsInheritedWithoutEnvFiles) {
  TempDir dir;
  write_file(dir.path() / ".env", "SR_A=1\n");
  ScopedCwd in_dir(dir.path());
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", "");
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  EXPECT_EQ(config.env.count("MIREVO_WEB_DEFAULT_CWD"), 0u);
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["env"]["MIREVO_WEB_DEFAULT_CWD"], "");
  EXPECT_EQ(report["execArgv"], Json::array());
}

// When unset, the shell's directory is used and both files become flags in execArgv, .env before
// .env.local, and not in argv.
TEST(SpawnServerTest, UnsetDefaultCwdUsesTheShellsDirectoryForEnvFiles) {
  TempDir dir;
  write_file(dir.path() / ".env", "SR_FROM_ENV=1\n");
  write_file(dir.path() / ".env.local", "SR_FROM_ENV_LOCAL=1\n");
  ScopedCwd in_dir(dir.path());
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", std::nullopt);
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  const std::string shell_dir = std::filesystem::current_path().string();
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["env"]["MIREVO_WEB_DEFAULT_CWD"], shell_dir);
  EXPECT_EQ(report["execArgv"], Json::array({"--env-file-if-exists=" + shell_dir + "/.env",
                                             "--env-file-if-exists=" + shell_dir + "/.env.local"}));
  EXPECT_EQ(report["argv"], Json::array({kNodeBin.string(), kServerJs.string()}));
}

// A flag is added only for a file that exists.
TEST(SpawnServerTest, OnlyEnvLocalGivesOneArgument) {
  TempDir dir;
  write_file(dir.path() / ".env.local", "SR_FROM_ENV_LOCAL=1\n");
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", dir.path().string());
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["execArgv"],
            Json::array({"--env-file-if-exists=" + (dir.path() / ".env.local").string()}));
}

// A dangling .env link is skipped while a link to a real file counts, so existence is checked
// through links.
TEST(SpawnServerTest, EnvFilesFollowSymlinks) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "missing-target", dir.path() / ".env");
  write_file(dir.path() / "real", "SR_X=1\n");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / ".env.local");
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", dir.path().string());
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["execArgv"],
            Json::array({"--env-file-if-exists=" + (dir.path() / ".env.local").string()}));
}

// A relative cwd is joined as is, giving "rel/.env" rather than an absolute path.
TEST(SpawnServerTest, RelativeDefaultCwdStaysRelative) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "rel");
  write_file(dir.path() / "rel" / ".env", "SR_REL=1\n");
  ScopedCwd in_dir(dir.path());
  ScopedEnv cwd("MIREVO_WEB_DEFAULT_CWD", "rel");
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  Json report = spawn_and_report(config, free_port(), dir);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["env"]["MIREVO_WEB_DEFAULT_CWD"], "rel");
  EXPECT_EQ(report["execArgv"], Json::array({"--env-file-if-exists=rel/.env"}));
}

// A spawn failure is reported as the strerror text alone.
TEST(SpawnServerTest, MissingNodeIsASpawnFailure) {
  auto config = build_server_config(kServerJs, "/nonexistent/node", std::nullopt);
  auto spawned = spawn_server(config, free_port());
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory");
}

// Gives the parent path of the script; empty and "/" give ".", "/server.js" gives "/", and
// "/rt/app/" gives "/rt".
TEST(ServerWorkingDirTest, ParentOrDot) {
  EXPECT_EQ(server_working_dir("/rt/app/server.js"), "/rt/app");
  EXPECT_EQ(server_working_dir("/rt/app/"), "/rt");
  EXPECT_EQ(server_working_dir("rel/server.js"), "rel");
  EXPECT_EQ(server_working_dir("/server.js"), "/");
  EXPECT_EQ(server_working_dir(""), ".");
  EXPECT_EQ(server_working_dir("/"), ".");
}

// The last 4096 bytes are kept, with the start moved forward past continuation bytes. For "é" +
// 4095 'z' (4097 bytes), the cut at byte 1 lands inside é and moves to byte 2, leaving 4095 bytes.
// For 1100 emoji (4400 bytes), the cut at 304 is already a boundary, so 1024 emoji stay.
TEST(OutputTailTest, TrimKeepsWholeCharactersFromTheEnd) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string han = "中";   // 3 bytes
  const std::string emoji = "😀";  // 4 bytes
  // Concatenates n copies of s.
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), std::string(4096, 'a')},
      {std::string(5000, 'b') + "end", std::string(4093, 'b') + "end"},
      // 6000 bytes of 3-byte characters: the cut at 1904 moves to the boundary at 1905.
      {repeat(han, 2000), repeat(han, 1365)},
      {"x" + repeat(han, 1364) + repeat(han, 1000), repeat(han, 1365)},
      {"xy" + repeat(han, 1365), "y" + repeat(han, 1365)},
      {repeat(emoji, 1100), repeat(emoji, 1024)},
      {"a" + repeat(emoji, 1024), repeat(emoji, 1024)},
      {"ab" + repeat(emoji, 1024), repeat(emoji, 1024)},
      {"é" + std::string(4095, 'z'), std::string(4095, 'z')},
      {"é" + std::string(4094, 'z'), "é" + std::string(4094, 'z')},
  };
  // Besides the exact text, every result must be at most 4096 bytes and valid UTF-8.
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text = cases[i].text;
    trim_output_tail(text);
    EXPECT_EQ(text, cases[i].expected) << "case " << i;
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

// Bytes are not joined across chunks: the incomplete "\xe4\xb8" becomes one U+FFFD and the lone
// "\xad" in the next chunk another. A 5000-byte chunk then leaves only its last 4096 bytes.
TEST(OutputTailTest, ChunksAreConvertedOneByOne) {
  ServerOutputTailState tail;
  append_output_chunk(tail, "ok \xe4\xb8");
  append_output_chunk(tail, "\xad!");
  EXPECT_EQ(tail.text, "ok \xEF\xBF\xBD\xEF\xBF\xBD!");
  append_output_chunk(tail, std::string(5000, 'q'));
  EXPECT_EQ(tail.text, std::string(4096, 'q'));
}

// Polls copies of the tail for up to 10 s and returns the last copy, so a mismatch is shown as it
// was.
std::string wait_for_tail(SpawnedServer& server, const std::string& expected) {
  std::string text;
  wait_for(
      [&] {
        text = copy_output_tail(server.tail);
        return text == expected;
      },
      10s);
  return text;
}

// The fixture writes 10000 letters cycling a–z, so the tail must be the bytes from index 5904 on.
TEST(OutputTailTest, TenThousandAsciiBytesLeaveTheLast4096) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "stderr10000");
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  auto spawned = spawn_server(config, free_port());
  ASSERT_TRUE(spawned) << spawned.error();
  std::string all;
  for (int i = 0; i < 10000; ++i) all.push_back(static_cast<char>('a' + i % 26));
  const std::string expected = all.substr(10000 - 4096);
  EXPECT_EQ(wait_for_tail(*spawned, expected), expected);
  EXPECT_TRUE(spawned->child.wait());
}

// The fixture's multibyte output is cut at a character boundary: 1365 three-byte characters, 4095
// bytes, one short of the limit.
TEST(OutputTailTest, MultiByteOutputIsCutAtACharacterBoundary) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "stderr-multibyte");
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  auto spawned = spawn_server(config, free_port());
  ASSERT_TRUE(spawned) << spawned.error();
  std::string expected;
  for (int i = 0; i < 1365; ++i) expected += "中";
  const std::string text = wait_for_tail(*spawned, expected);
  EXPECT_EQ(text.size(), 4095u);
  EXPECT_EQ(text, expected);
  // Waits for the child so it is reaped before the test ends.
  EXPECT_TRUE(spawned->child.wait());
}

}  // namespace
}  // namespace mirevo_web::server_supervisor
