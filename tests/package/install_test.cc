// `cmake --install` as packagers run it: the exact tree under a prefix in a DESTDIR, its desktop
// entry and icons, the installed shell started from outside the build tree, and the same tree as
// an AppDir whose shell finds its payload through APPDIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "package/package_support.h"
#include "support/common.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;

constexpr char kEntry[] = "share/applications/com.dranquil.mirevo-web-desktop.desktop";

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20);
  std::vector<char> block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin())) {
      return false;
    }
  }
  return true;
}

// The keys of the entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry_keys(const fs::path& entry) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(mirevo_test::read_file(entry));
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
    } else if (auto equals = line.find('='); in_group && equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

TEST(Install, LaysOutExactlyTheInstalledTree) {
  mirevo_test::TempDir scratch;
  fs::path root = install_build(scratch.path() / "destdir", "/opt/mirevo-web");
  EXPECT_EQ(files_below(root),
            (std::set<std::string>{
                "bin/mirevo-web-desktop",
                "bin/node",
                "lib/mirevo-web/payload/runtime.bin",
                "lib/mirevo-web/payload/unpack.mjs",
                kEntry,
                "share/icons/hicolor/32x32/apps/com.dranquil.mirevo-web-desktop.png",
                "share/icons/hicolor/128x128/apps/com.dranquil.mirevo-web-desktop.png",
                "share/icons/hicolor/256x256/apps/com.dranquil.mirevo-web-desktop.png",
            }));
  for (const char* program : {"bin/mirevo-web-desktop", "bin/node"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / program))) << program;
    EXPECT_EQ(access((root / program).c_str(), X_OK), 0) << program;
  }
  EXPECT_TRUE(same_bytes(root / "bin/node", MIREVO_NODE_REAL_PATH))
      << "bin/node is not a copy of " << MIREVO_NODE_REAL_PATH;
}

TEST(Install, DesktopEntryValidatesAndNamesTheInstalledProgramAndIcon) {
  mirevo_test::TempDir scratch;
  fs::path root = install_build(scratch.path() / "destdir", "/opt/mirevo-web");
  EXPECT_EQ(run_tool({"desktop-file-validate", (root / kEntry).string()}), "")
      << "desktop-file-validate has remarks";
  auto keys = desktop_entry_keys(root / kEntry);
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "mirevo-web");
  EXPECT_EQ(keys["Terminal"], "false");
  EXPECT_TRUE(fs::is_regular_file(root / "bin" / keys["Exec"])) << keys["Exec"];
  for (int size : {32, 128, 256}) {
    std::string dir = std::to_string(size) + "x" + std::to_string(size);
    fs::path icon = root / "share/icons/hicolor" / dir / "apps" / (keys["Icon"] + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(uint32_t(size), uint32_t(size))) << icon;
  }
}

TEST(Install, InstalledShellLoadsTheDemoUiFromOutsideTheBuildTree) {
  mirevo_test::TempDir scratch;
  fs::path root = install_build(scratch.path() / "destdir", "/opt/mirevo-web");
  expect_demo_ui_then_clean_exit(Install{root}, scratch.path());
}

// An AppImage's runtime mounts the AppDir and starts its program with APPDIR set. The program is
// started here from a directory of its own, beside no lib/mirevo-web, so only the APPDIR rule can
// find the AppDir's payload, whose unpacker leaves a mark: without APPDIR the shell looks in
// /usr/lib/mirevo-web, where this machine has nothing or a system install of its own.
TEST(Install, AppDirShellFindsItsPayloadThroughAppdir) {
  mirevo_test::TempDir scratch;
  fs::path appdir = scratch.path() / "AppDir";
  install_build(appdir, "/usr");
  mark_unpacker_runs(appdir / "usr/lib/mirevo-web/payload");
  fs::path launch = scratch.path() / "launch";
  fs::create_directories(launch / "bin");
  fs::copy_file(appdir / "usr/bin/mirevo-web-desktop", launch / "bin/mirevo-web-desktop");
  fs::create_symlink(appdir / "usr/bin/node", launch / "bin/node");
  ASSERT_FALSE(fs::exists(launch / "lib"));

  if (!fs::exists("/usr/lib/mirevo-web")) {
    expect_payload_missing_at(Install{launch}, scratch.path() / "without-appdir",
                              "/usr/lib/mirevo-web/payload/unpack.mjs");
  }
  expect_demo_ui_then_clean_exit(Install{launch}, scratch.path() / "with-appdir",
                                 {{"APPDIR", appdir.string()}});
  EXPECT_TRUE(unpacker_ran(scratch.path() / "with-appdir")) << "the AppDir's own payload was used";
}

}  // namespace
}  // namespace mirevo_web::testing
