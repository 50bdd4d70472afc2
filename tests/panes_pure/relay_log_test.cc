#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pane_relay/commands.h"
#include "pane_relay/debug_log.h"

namespace mirevo_web::pane_relay {
namespace {

namespace fs = std::filesystem;

class RelayLog : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "relay-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
    saved_umask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_umask_);
    unsetenv(kRelayDebugSwitch);
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path log_file() const { return fs::path(dir_) / "mirevo-web-pane-relay.log"; }

  std::string contents() const {
    std::ifstream in(log_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The lines without their "[t+..ms wall=..] " prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(contents());
    static const std::regex prefix(R"(^\[t\+\d+ms wall=\d+\] )");
    for (std::string line; std::getline(in, line);) {
      out.push_back(std::regex_replace(line, prefix, ""));
    }
    return out;
  }

  std::string dir_;
  std::optional<std::string> saved_tmpdir_;
  mode_t saved_umask_ = 0;
};

TEST_F(RelayLog, LineFormat) {
  setenv(kRelayDebugSwitch, "1", 1);
  const long long before = std::time(nullptr);
  relay_debug_log("hello world");
  const long long after = std::time(nullptr);
  std::smatch match;
  std::string text = contents();
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[t\+0ms wall=(\d+)\] hello world\n)")))
      << text;
  const long long wall = std::stoll(match[1].str());
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  relay_debug_log("second");
  EXPECT_EQ(lines(), (std::vector<std::string>{"hello world", "second"}));
}

TEST_F(RelayLog, FileModeIsLessTheUmask) {
  setenv(kRelayDebugSwitch, "1", 1);
  umask(022);
  relay_debug_log("x");
  struct stat info {};
  ASSERT_EQ(stat(log_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~022u);
  fs::remove(log_file());
  umask(0);
  relay_debug_log("x");
  ASSERT_EQ(stat(log_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  fs::remove(log_file());
  umask(077);
  relay_debug_log("x");
  ASSERT_EQ(stat(log_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RelayLog, SwitchValuesOn) {
  for (const char* on : {"1", " yes ", "true", "on", "\tyes\n"}) {
    setenv(kRelayDebugSwitch, on, 1);
    relay_debug_log("switched on");
  }
  EXPECT_EQ(lines().size(), 5u);
}

TEST_F(RelayLog, SwitchValuesOffCreateNoFile) {
  for (const char* off : {"TRUE", "2", "", "On", "\xff"}) {
    setenv(kRelayDebugSwitch, off, 1);
    relay_debug_log("nothing");
  }
  unsetenv(kRelayDebugSwitch);
  relay_debug_log("nothing");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(RelayLog, SwitchReadOnEveryCall) {
  setenv(kRelayDebugSwitch, "1", 1);
  relay_debug_log("one");
  setenv(kRelayDebugSwitch, "0", 1);
  relay_debug_log("two");
  setenv(kRelayDebugSwitch, "yes", 1);
  relay_debug_log("three");
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(RelayLog, UnwritableDirectoryIsSilent) {
  setenv(kRelayDebugSwitch, "1", 1);
  setenv("TMPDIR", (dir_ + "/missing/deeper").c_str(), 1);
  relay_debug_log("lost");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(RelayLog, PathFromTmpdir) {
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(relay_debug_log_path(), "/var/tmp/mirevo-web-pane-relay.log");
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(relay_debug_log_path(), "/var/tmp/mirevo-web-pane-relay.log");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(relay_debug_log_path(), "mirevo-web-pane-relay.log");
  unsetenv("TMPDIR");
  EXPECT_EQ(relay_debug_log_path(), "/tmp/mirevo-web-pane-relay.log");
}

TEST_F(RelayLog, CommandLines) {
  setenv(kRelayDebugSwitch, "1", 1);
  PaneRelayState state;
  RelayEmit emit = [](const std::string&, const std::string&, RelayEnvelope&&) { return Status{}; };
  auto native = [] { return true; };
  auto separate = [] { return false; };

  EXPECT_FALSE(pane_relay_bind("pane-x", state, "A", 5, "pane-a"));  // refused before the log
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  EXPECT_FALSE(pane_relay_bind("main", state, "A", 3, "pane-a"));  // logged, then refused
  EXPECT_FALSE(pane_relay_to_host("pane-a", native, emit, state,
                                  RelayEnvelope{"B", 0, Json::parse(R"({"b":1,"a":2})")}));
  EXPECT_FALSE(pane_relay_to_host("pane-b", native, emit, state, RelayEnvelope{"A", 4, nullptr}));
  EXPECT_FALSE(pane_relay_to_host("pane-a", native, emit, state, RelayEnvelope{"A", 4, "hi"}));
  ASSERT_TRUE(pane_relay_to_host("pane-a", native, emit, state, RelayEnvelope{"A", 0, 1}));
  ASSERT_TRUE(pane_relay_to_host("pane-a", separate, emit, state, RelayEnvelope{"A", 5, 1}));
  ASSERT_TRUE(pane_relay_to_guest("main", emit, state, RelayEnvelope{"A", 5, 1}));
  EXPECT_FALSE(pane_relay_to_guest("main", emit, state, RelayEnvelope{"A", 4, 1}));
  ASSERT_TRUE(pane_relay_unbind("main", state, "A", 5));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "bind caller=main instance=A epoch=5 label=pane-a",
                         "bind caller=main instance=A epoch=3 label=pane-a",
                         R"(to_host caller=pane-a instance=B epoch=0 message={"a":2,"b":1})",
                         "to_host caller=pane-b instance=A epoch=4 message=null",
                         "accept_from_guest LABEL_MISMATCH instance=A caller=pane-b "
                         "bound_label=pane-a",
                         R"(to_host caller=pane-a instance=A epoch=4 message="hi")",
                         "accept_from_guest STALE_EPOCH instance=A epoch=4 bound_epoch=5",
                         "to_host caller=pane-a instance=A epoch=0 message=1",
                         "to_host ACCEPT instance=A epoch=0 emit_to=main-host",
                         "to_host caller=pane-a instance=A epoch=5 message=1",
                         "to_host ACCEPT instance=A epoch=5 emit_to=main",
                     }));
}

}  // namespace
}  // namespace mirevo_web::pane_relay
