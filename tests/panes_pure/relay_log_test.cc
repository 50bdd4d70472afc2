/*
 * Tests the relay's debug log: whether a call writes is read from the switch variable on every
 * call, each line starts with a "t+..ms wall=.." prefix, and the file under TMPDIR is kept at mode
 * 0600 and is refused when its name is a link, a hard-linked file, a non-regular file or another
 * user's file. A refusal is said on standard error once, however many lines are tried. The
 * RelayLog fixture gives each test a fresh temporary directory as TMPDIR and a known umask, and
 * TearDown puts both back and clears the switch, so tests don't depend on their order. log_file,
 * contents and lines read the log back, and snapshot records a directory tree so a test can prove
 * nothing under it changed. The last test pins the lines that bind and to_host write, and shows
 * that to_guest and unbind add none.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pane_relay/debug_log.h"
#include "pane_relay/relay_bodies.h"
#include "pane_relay/testing.h"
#include "support/stderr_capture.h"

namespace mirevo_web::pane_relay {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, so a log, a planted name or a leftover file from one test is
// never seen by another.
class RelayLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X's and fills them in place, so after the call the pattern
    // string itself holds the new directory's path.
    std::string pattern = (fs::temp_directory_path() / "relay-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // TMPDIR is saved only when it is set, so TearDown can tell "was unset" apart from "was empty"
    // and restore exactly the state it found.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_tmpdir_ = old;
    // relay_debug_log_path builds its path from TMPDIR, so pointing TMPDIR here keeps every log
    // this test writes inside the throwaway directory.
    setenv("TMPDIR", dir_.c_str(), 1);
    // umask returns the mask it replaces; 022 gives each test a known start, and the permission
    // test then changes it further.
    saved_umask_ = umask(022);
  }
  // The switch is unset here so that a test which turned logging on cannot leave it on for the
  // next one.
  void TearDown() override {
    umask(saved_umask_);
    unsetenv(kRelayDebugSwitch);
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // This is the name relay_debug_log_path gives under the fixture's TMPDIR (see PathFromTmpdir).
  fs::path log_file() const { return fs::path(dir_) / "mirevo-web-pane-relay.log"; }

  std::string contents() const {
    // Binary mode keeps the bytes exactly as written. A missing file leaves the stream failed, so
    // contents() returns an empty string rather than throwing.
    std::ifstream in(log_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The lines without their "[t+..ms wall=..] " prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(contents());
    // The regex is static so it is compiled once. For example "[t+12ms wall=42] hello" becomes
    // "hello"; a line without the prefix is kept whole.
    static const std::regex prefix(R"(^\[t\+\d+ms wall=\d+\] )");
    // getline keeps a last line that lacks a newline, and a trailing newline adds no empty entry.
    for (std::string line; std::getline(in, line);) {
      out.push_back(std::regex_replace(line, prefix, ""));
    }
    return out;
  }

  // Every name under `dir` with its kind and what it holds (a link's target, a file's bytes).
  static std::string snapshot(const fs::path& dir) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      out += entry.path().string();
      // symlink_status describes the entry itself, so a link is reported with its target and is
      // never followed or read through.
      const fs::file_status status = entry.symlink_status();
      if (fs::is_symlink(status)) {
        out += " -> " + fs::read_symlink(entry.path()).string();
      } else if (fs::is_regular_file(status)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out += " = " + text.str();
      } else {
        // Any other kind (a directory, a FIFO) is written as its numeric file_type and is never
        // opened, so snapshotting a FIFO cannot block on a missing writer.
        out += " (" + std::to_string(static_cast<int>(status.type())) + ")";
      }
      out += "\n";
    }
    return out;
  }

  std::string dir_;
  // An empty optional means TMPDIR was unset before the test.
  std::optional<std::string> saved_tmpdir_;
  mode_t saved_umask_ = 0;
};

TEST_F(RelayLog, LineFormat) {
  setenv(kRelayDebugSwitch, "1", 1);
  // The wall field must lie between the time() taken just before the call and the one taken just
  // after. For example, with before=100 and after=101, either 100 or 101 passes.
  const long long before = std::time(nullptr);
  relay_debug_log("hello world");
  const long long after = std::time(nullptr);
  std::smatch match;
  std::string text = contents();
  // regex_match must cover the whole file, so it has to hold exactly this one line, newline
  // included, and nothing else.
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[t\+\d+ms wall=(\d+)\] hello world\n)")))
      << text;
  const long long wall = std::stoll(match[1].str());
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  relay_debug_log("second");
  // The second call appends, so both lines remain, in order.
  EXPECT_EQ(lines(), (std::vector<std::string>{"hello world", "second"}));
}

// Every line's t counts from one instant of the process: two lines are as far apart in t as
// they were written.
TEST_F(RelayLog, TheTimeFieldCountsFromOneInstant) {
  setenv(kRelayDebugSwitch, "1", 1);
  using Clock = std::chrono::steady_clock;
  // Each write is bracketed by two clock readings, which bound how far apart the two writes really
  // were.
  const Clock::time_point first_before = Clock::now();
  relay_debug_log("first");
  const Clock::time_point first_after = Clock::now();
  // Long enough that a t which stood still would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const Clock::time_point second_before = Clock::now();
  relay_debug_log("second");
  const Clock::time_point second_after = Clock::now();

  std::vector<long long> t;
  std::istringstream in(contents());
  static const std::regex prefix(R"(^\[t\+(\d+)ms wall=\d+\] .*)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, prefix)) << line;
    t.push_back(std::stoll(match[1].str()));
  }
  // Exactly two lines, so any further write, or a line without the prefix (already refused above),
  // fails here.
  ASSERT_EQ(t.size(), 2u);
  auto whole_ms = [](Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  };
  // Each t is cut to whole milliseconds, so the gap may read one less or one more.
  EXPECT_GE(t[1] - t[0], whole_ms(second_before - first_after) - 1);
  // The writes were at least second_before - first_after apart and at most second_after -
  // first_before apart. For example, if the first span is 30.2 ms, whole_ms gives 30, and the gap
  // in t must be at least 29.
  EXPECT_LE(t[1] - t[0], whole_ms(second_after - first_before) + 1);
}

TEST_F(RelayLog, TheFileIsOursAloneWhateverTheUmask) {
  setenv(kRelayDebugSwitch, "1", 1);
  // Each mask is tried on a freshly created file. A 0600 result under mask 0 shows the file is not
  // created with wider bits, and under 077 shows it is not created with fewer.
  for (mode_t mask : {022, 0, 077}) {
    umask(mask);
    relay_debug_log("x");
    struct stat info {};
    ASSERT_EQ(stat(log_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "umask " << mask;
    // The file is removed after each mask, so every round tests creation rather than reuse of an
    // existing file.
    fs::remove(log_file());
  }
  // One that an earlier version left readable by others is ours alone from the next line on.
  std::ofstream(log_file()) << "old\n";
  // The file created just above has its mode widened to 0666. The next write must narrow it to
  // 0600 and append: "old" stays first, so the file is not truncated.
  fs::permissions(log_file(), fs::perms(0666));
  relay_debug_log("new");
  EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(lines(), (std::vector<std::string>{"old", "new"}));
}

// Another local user can put anything under the log's name in a shared /tmp: nothing but a plain
// file of our own that no other name links to is ever written, and standard error says why the
// log is off, once, however many lines the relay tries.
TEST_F(RelayLog, APlantedNameIsNeverWrittenThrough) {
  // Every row below plants something at the log's name before any write and gives the reason text
  // that must end the refusal.
  setenv(kRelayDebugSwitch, "1", 1);
  // name labels the row in failure output, plant builds the obstacle from the log path and a spare
  // path beside it, and why is the exact tail of the refusal message.
  struct Planted {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& aside)> plant;
    const char* why;
  };
  const std::string kept = "somebody else's file\n";
  std::vector<Planted> rows = {
      {"link to a file",
       [&](const fs::path& log, const fs::path& aside) {
         std::ofstream(aside) << kept;
         // The link points at a file holding kept, so writing through it would change aside's
         // contents and show up in the snapshot.
         fs::create_symlink(aside, log);
       },
       "是符号链接"},
      {"link to nothing yet",
       [](const fs::path& log, const fs::path& aside) { fs::create_symlink(aside, log); },
       "是符号链接"},
      {"hard link to a file of ours",
       [&](const fs::path& log, const fs::path& aside) {
         std::ofstream(aside) << kept;
         // A hard link is a plain file owned by the test, so only its link count tells it apart
         // from a real log file.
         fs::create_hard_link(aside, log);
       },
       "有其他硬链接"},
      {"directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
       "不是普通文件"},
      {"FIFO that nobody reads",
       [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); },
       "不是普通文件"},
  };
  // chown to another user's id needs root, so this row exists only when the test runs as root.
  if (geteuid() == 0) {
    rows.push_back({"file of another user",
                    [&](const fs::path& log, const fs::path&) {
                      std::ofstream(log) << kept;
                      ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
                    },
                    "属于其他用户"});
  }
  for (const Planted& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a subdirectory named after its index, so rows don't disturb one another and
    // each refusal names a different path.
    const fs::path dir = fs::path(dir_) / std::to_string(&row - rows.data());
    fs::create_directory(dir);
    // Its own file lies outside the folder that is compared.
    mirevo_web::testing::StderrCapture capture;
    // TMPDIR is moved into the row's directory, so the log name resolves to the planted entry.
    setenv("TMPDIR", dir.c_str(), 1);
    const fs::path log = dir / "mirevo-web-pane-relay.log";
    const fs::path aside = dir / "aside";
    row.plant(log, aside);
    const std::string before = snapshot(dir);
    // Three tries, but the expected standard error holds a single message, so the refusal is
    // printed only once for each path.
    for (int step = 0; step < 3; ++step) relay_debug_log("create label=pane-a url=https://x/");
    EXPECT_EQ(capture.text(), "[panes] 中继调试日志未写入 " + log.string() + ": " + row.why + "\n");
    // For a link with no target yet, writing through it would create aside, which this comparison
    // catches.
    EXPECT_EQ(snapshot(dir), before) << "nothing is created or changed through the name";
  }
}

// A FIFO that somebody reads opens at once: it is still refused, and its reader gets nothing.
TEST_F(RelayLog, AReadFifoGetsNothing) {
  // This is the case where opening for writing would not block: a reader already holds the FIFO
  // open, so the refusal cannot depend on open waiting.
  setenv(kRelayDebugSwitch, "1", 1);
  ASSERT_EQ(mkfifo(log_file().c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open at once even though no writer exists yet.
  const int reader = open(log_file().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  mirevo_web::testing::StderrCapture capture;
  relay_debug_log("create label=pane-a");
  EXPECT_EQ(capture.text(),
            "[panes] 中继调试日志未写入 " + log_file().string() + ": 不是普通文件\n");
  char byte = 0;
  // read returns 0 once no writer holds the FIFO, or -1 if a writer holds it without writing.
  // Either way, at most 0 means no byte arrived.
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
}

TEST_F(RelayLog, SwitchValuesOn) {
  // Surrounding blanks, tabs and newlines are trimmed, but the words themselves must match
  // exactly; each of the five values writes one line.
  for (const char* on : {"1", " yes ", "true", "on", "\tyes\n"}) {
    setenv(kRelayDebugSwitch, on, 1);
    relay_debug_log("switched on");
  }
  EXPECT_EQ(lines().size(), 5u);
}

TEST_F(RelayLog, SwitchValuesOffCreateNoFile) {
  // "TRUE" and "On" show that case matters. "2", the empty value and a lone 0xff byte are also
  // off.
  for (const char* off : {"TRUE", "2", "", "On", "\xff"}) {
    setenv(kRelayDebugSwitch, off, 1);
    relay_debug_log("nothing");
  }
  // An unset switch is off as well. No file at all shows that an off call does not even create an
  // empty log.
  unsetenv(kRelayDebugSwitch);
  relay_debug_log("nothing");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(RelayLog, SwitchReadOnEveryCall) {
  setenv(kRelayDebugSwitch, "1", 1);
  relay_debug_log("one");
  // The switch is read again on every call, not cached, so "0" in the middle drops only "two".
  setenv(kRelayDebugSwitch, "0", 1);
  relay_debug_log("two");
  setenv(kRelayDebugSwitch, "yes", 1);
  relay_debug_log("three");
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(RelayLog, AnUnwritableDirectoryIsSaidOnce) {
  setenv(kRelayDebugSwitch, "1", 1);
  mirevo_web::testing::StderrCapture capture;
  // Neither directory level exists. The relay must not create them, and the write fails with the
  // system's text for a missing path.
  setenv("TMPDIR", (dir_ + "/missing/deeper").c_str(), 1);
  relay_debug_log("lost");
  relay_debug_log("lost again");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  // Two failed calls but one message, ending in the system error text for the failed open.
  EXPECT_EQ(capture.text(), "[panes] 中继调试日志未写入 " + dir_ +
                                "/missing/deeper/mirevo-web-pane-relay.log: No such file or "
                                "directory\n");
}

TEST_F(RelayLog, PathFromTmpdir) {
  // A trailing slash is not doubled when the file name is joined on.
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(relay_debug_log_path(), "/var/tmp/mirevo-web-pane-relay.log");
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(relay_debug_log_path(), "/var/tmp/mirevo-web-pane-relay.log");
  setenv("TMPDIR", "", 1);
  // An empty TMPDIR leaves a bare relative name, not a root path; only an unset TMPDIR falls back
  // to /tmp.
  EXPECT_EQ(relay_debug_log_path(), "mirevo-web-pane-relay.log");
  unsetenv("TMPDIR");
  EXPECT_EQ(relay_debug_log_path(), "/tmp/mirevo-web-pane-relay.log");
}

TEST_F(RelayLog, CommandLines) {
  setenv(kRelayDebugSwitch, "1", 1);
  PaneRelayState state;
  // Every emit succeeds, so any refusal comes from the relay's own checks.
  RelayEmit emit = [](const std::string&, const std::string&, RelayEnvelope&&) { return Status{}; };
  const pane_common::PaneHosting native{true};
  const pane_common::PaneHosting separate{false};

  // A caller other than main is refused before anything is logged, so no line appears for pane-x.
  EXPECT_FALSE(pane_relay_bind("pane-x", state, "A", 5, "pane-a"));  // refused before the log
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  // The line is written first and the lower epoch (3 after 5) is refused afterwards, so a refused
  // bind still leaves a line.
  EXPECT_FALSE(pane_relay_bind("main", state, "A", 3, "pane-a"));  // logged, then refused
  // Instance B is unbound. The line shows the message with its keys sorted: {"b":1,"a":2} becomes
  // {"a":2,"b":1}.
  EXPECT_FALSE(pane_relay_to_host("pane-a", native, emit, state,
                                  RelayEnvelope{"B", 0, Json::parse(R"({"b":1,"a":2})")}));
  EXPECT_FALSE(pane_relay_to_host("pane-b", native, emit, state, RelayEnvelope{"A", 4, nullptr}));
  EXPECT_FALSE(pane_relay_to_host("pane-a", native, emit, state, RelayEnvelope{"A", 4, "hi"}));
  // Epoch 0 is accepted toward the host. The ACCEPT line records the sent epoch 0 and the native
  // target main-host.
  ASSERT_TRUE(pane_relay_to_host("pane-a", native, emit, state, RelayEnvelope{"A", 0, 1}));
  ASSERT_TRUE(pane_relay_to_host("pane-a", separate, emit, state, RelayEnvelope{"A", 5, 1}));
  // Neither this to_guest call, the refused one after it nor the unbind adds a line, as the
  // expected list ends with the last to_host ACCEPT.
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
