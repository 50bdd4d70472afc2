// The unpacker started before the application: taken over only when nothing it was started
// with has changed, otherwise waited out and left for a fresh run.
#include "main/early_unpack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "main/testing.h"
#include "support/common.h"

namespace mirevo_web {
namespace {

namespace fs = std::filesystem;

// bin/node beside the (never run) shell executable and lib/<package>/payload with the
// recording unpacker, as an installation lays them out.
struct Layout {
  mirevo_test::TempDir dir;
  fs::path executable() const { return dir.path() / "bin" / "mirevo-web-desktop"; }
  fs::path node() const { return dir.path() / "bin" / "node"; }
  fs::path payload() const { return dir.path() / "lib" / app_context::package_name() / "payload"; }
  fs::path record() const { return dir.path() / "record.jsonl"; }

  Layout() {
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(MIREVO_NODE_BIN, node());
    fs::create_directories(payload());
    fs::copy(fs::path(MIREVO_TEST_DIR) / "fixtures" / "payloads" / "records-unpack", payload());
  }

  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> lines;
    std::istringstream text(mirevo_test::read_file(record()));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

// Sets or unsets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct ChangeCase {
  const char* name;
  // Runs between the early start and the run that comes for it; may point the run elsewhere.
  std::function<void(const Layout&, fs::path& payload)> change;
  bool adopted;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class EarlyUnpackChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(EarlyUnpackChange, IsTakenOverOnlyWhenNothingChanged) {
  Layout layout;
  ScopedEnv record("FIXTURE_UNPACK_RECORD", layout.record().c_str());
  ScopedEnv startup_id("DESKTOP_STARTUP_ID", "launcher-42");
  ScopedEnv probe("MIREVO_EARLY_UNPACK_TEST", "before");
  fs::path cwd = fs::current_path();

  auto early = start_early_unpack(layout.executable());
  ASSERT_TRUE(early);
  // GDK takes the start-up id when it opens the display.
  ::unsetenv("DESKTOP_STARTUP_ID");
  fs::path payload = layout.payload();
  GetParam().change(layout, payload);
  auto outcome = adopt_early_unpack(std::move(*early), layout.node(), payload).outcome;
  fs::current_path(cwd);

  // Either way the early unpacker has ended by now, and it ran once.
  auto runs = layout.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]["env"].contains("DESKTOP_STARTUP_ID"));
  EXPECT_EQ(runs[0]["env"]["MIREVO_EARLY_UNPACK_TEST"], "before");
  EXPECT_EQ(runs[0]["cwd"], cwd.string());
  ASSERT_EQ(outcome.has_value(), GetParam().adopted);
  if (outcome) {
    ASSERT_TRUE(*outcome) << outcome->error().message;
    EXPECT_EQ((*outcome)->server_js, (layout.payload() / "server.mjs").string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyUnpackChange,
    ::testing::Values(
        ChangeCase{"nothing", [](const Layout&, fs::path&) {}, true},
        ChangeCase{"start_up_id_still_set",
                   [](const Layout&, fs::path&) { ::setenv("DESKTOP_STARTUP_ID", "x", 1); }, false},
        ChangeCase{
            "variable_changed",
            [](const Layout&, fs::path&) { ::setenv("MIREVO_EARLY_UNPACK_TEST", "after", 1); },
            false},
        ChangeCase{"variable_added",
                   [](const Layout&, fs::path&) { ::setenv("MIREVO_EARLY_UNPACK_EXTRA", "1", 1); },
                   false},
        ChangeCase{"working_directory",
                   [](const Layout& layout, fs::path&) { fs::current_path(layout.dir.path()); },
                   false},
        ChangeCase{"payload_directory",
                   [](const Layout& layout, fs::path& payload) {
                     payload = layout.dir.path() / "elsewhere";
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EarlyUnpack, AFailingAnswerIsTakenOverAsTheRunsFailure) {
  Layout layout;
  ScopedEnv record("FIXTURE_UNPACK_RECORD", layout.record().c_str());
  std::ofstream(layout.payload() / "fail") << "fail";
  auto early = start_early_unpack(layout.executable());
  ASSERT_TRUE(early);
  auto outcome = adopt_early_unpack(std::move(*early), layout.node(), layout.payload()).outcome;
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, "disk-full");
  EXPECT_EQ(outcome->error().message, "recorded failure");
}

struct FirstLaunchCase {
  const char* name;
  bool cwd_changed;
  bool environment_changed;
  bool first_launch;  // nothing unpacked before this start
};

void PrintTo(const FirstLaunchCase& c, std::ostream* out) { *out << c.name; }

class EarlyUnpackFirstLaunch : public ::testing::TestWithParam<FirstLaunchCase> {};

// The first-launch line follows the run's "unpacked": this start unpacked the runtime whether the
// run took the early answer or dropped it and asked a fresh unpacker, which then finds the
// runtime already there.
TEST_P(EarlyUnpackFirstLaunch, CountsAsUnpackedWhenThisStartUnpacked) {
  const FirstLaunchCase& c = GetParam();
  Layout layout;
  mirevo_test::TempDir runtime_root;
  ScopedEnv record("FIXTURE_UNPACK_RECORD", layout.record().c_str());
  ScopedEnv root("FIXTURE_RUNTIME_ROOT", runtime_root.path().c_str());
  ScopedEnv probe("MIREVO_EARLY_UNPACK_TEST", "before");
  if (!c.first_launch) fs::create_directory(runtime_root.path() / "runtime");
  fs::path cwd = fs::current_path();

  auto early = start_early_unpack(layout.executable());
  ASSERT_TRUE(early);
  if (c.cwd_changed) fs::current_path(layout.dir.path());
  if (c.environment_changed) ::setenv("MIREVO_EARLY_UNPACK_TEST", "after", 1);
  auto outcome = unpack_for_run(std::move(early), layout.node(), layout.payload(), nullptr);
  fs::current_path(cwd);

  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->runtime_dir, (runtime_root.path() / "runtime").string());
  EXPECT_EQ(outcome->unpacked, c.first_launch);
  const bool dropped = c.cwd_changed || c.environment_changed;
  EXPECT_EQ(layout.runs().size(), dropped ? 2u : 1u) << "a dropped answer is asked again";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyUnpackFirstLaunch,
    ::testing::Values(FirstLaunchCase{"nothing_changed_first", false, false, true},
                      FirstLaunchCase{"cwd_changed_first", true, false, true},
                      FirstLaunchCase{"environment_changed_first", false, true, true},
                      FirstLaunchCase{"both_changed_first", true, true, true},
                      FirstLaunchCase{"nothing_changed_later", false, false, false},
                      FirstLaunchCase{"cwd_changed_later", true, false, false},
                      FirstLaunchCase{"environment_changed_later", false, true, false},
                      FirstLaunchCase{"both_changed_later", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The run meets these failures itself, in their place after the window exists.
TEST(EarlyUnpack, IsNotStartedWhenTheRunWouldFailBeforeTheUnpacker) {
  {
    Layout layout;
    fs::remove(layout.payload() / "unpack.mjs");
    EXPECT_FALSE(start_early_unpack(layout.executable()));
  }
  {
    Layout layout;
    fs::remove(layout.node());
    EXPECT_FALSE(start_early_unpack(layout.executable()));
  }
  EXPECT_FALSE(start_early_unpack("mirevo-web-desktop"));
}

}  // namespace
}  // namespace mirevo_web
