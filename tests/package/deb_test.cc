// The Debian package that `cpack -G DEB` makes: its control fields, its files (none of them
// another package's), and its shell, extracted with dpkg-deb, loading the demo UI.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "package/package_support.h"
#include "support/common.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;

// The one package of this version that package_deb_build made.
fs::path built_package() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(MIREVO_PACKAGE_TEST_DIR)) {
    if (entry.path().filename().string().starts_with("mirevo-web_0.3.9_") &&
        entry.path().extension() == ".deb") {
      found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << "packages in " << MIREVO_PACKAGE_TEST_DIR;
  return found.empty() ? fs::path() : found[0];
}

std::string trim(std::string text) {
  text.erase(0, text.find_first_not_of(" \n"));
  text.erase(text.find_last_not_of(" \n") + 1);
  return text;
}

std::string field(const fs::path& package, const std::string& name) {
  return trim(run_tool({"dpkg-deb", "--field", package.string(), name}));
}

struct Entry {
  std::string mode;   // "-rwxr-xr-x", "lrwxrwxrwx", ...
  std::string owner;  // "root/root"
  std::string link;   // a link's target
};

// dpkg-deb --contents without the directories: path (from /) -> entry.
std::map<std::string, Entry> contents(const fs::path& package) {
  std::map<std::string, Entry> files;
  std::istringstream lines(run_tool({"dpkg-deb", "--contents", package.string()}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Entry entry;
    std::string size, date, time, path, arrow;
    words >> entry.mode >> entry.owner >> size >> date >> time >> path >> arrow >> entry.link;
    if (entry.mode.starts_with("d")) continue;
    files[path.substr(1)] = entry;  // "./usr/..." -> "/usr/..."
  }
  return files;
}

TEST(DebianPackage, ControlFieldsComeFromTheApplicationConfiguration) {
  fs::path package = built_package();
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(field(package, "Package"), "mirevo-web");
  EXPECT_EQ(field(package, "Version"), "0.3.9");
  EXPECT_EQ(field(package, "Architecture"), trim(run_tool({"dpkg", "--print-architecture"})));
  EXPECT_EQ(field(package, "Maintainer"), "dranquil");
  EXPECT_EQ(field(package, "Description"),
            "mirevo-web 的桌面版：一个复用产品自包含独立构建的轻量桌面壳。");
  std::string depends = field(package, "Depends");
  for (const char* library : {"libc6 ", "libgtk-3-0 ", "libwebkit2gtk-4.1-0 ", "libsecret-1-0 ",
                              "libbrotli1 ", "libstdc++6 "}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
}

// Under /usr, bin/node would be the distribution's nodejs package's file: the shell and its node
// live in the resource directory, and /usr/bin has a link to the shell.
TEST(DebianPackage, HoldsTheTreeWithTheProgramsInTheResourceDirectory) {
  fs::path package = built_package();
  ASSERT_FALSE(package.empty());
  auto files = contents(package);
  std::set<std::string> paths;
  for (const auto& [path, entry] : files) {
    paths.insert(path);
    EXPECT_EQ(entry.owner, "root/root") << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{
                       "/usr/bin/mirevo-web-desktop",
                       "/usr/lib/mirevo-web/mirevo-web-desktop",
                       "/usr/lib/mirevo-web/node",
                       "/usr/lib/mirevo-web/payload/runtime.bin",
                       "/usr/lib/mirevo-web/payload/unpack.mjs",
                       "/usr/share/applications/com.dranquil.mirevo-web-desktop.desktop",
                       "/usr/share/icons/hicolor/32x32/apps/com.dranquil.mirevo-web-desktop.png",
                       "/usr/share/icons/hicolor/128x128/apps/com.dranquil.mirevo-web-desktop.png",
                       "/usr/share/icons/hicolor/256x256/apps/com.dranquil.mirevo-web-desktop.png",
                   }));
  EXPECT_EQ(files["/usr/bin/mirevo-web-desktop"].link, "../lib/mirevo-web/mirevo-web-desktop");
  EXPECT_EQ(files["/usr/lib/mirevo-web/mirevo-web-desktop"].mode, "-rwxr-xr-x");
  EXPECT_EQ(files["/usr/lib/mirevo-web/node"].mode, "-rwxr-xr-x");

  // dpkg refuses to unpack a file that another installed package owns (this package, installed
  // on the machine, owns them all and is no conflict).
  std::vector<std::string> query = {"dpkg-query", "--search"};
  for (const std::string& path : paths) query.push_back(path);
  SpawnOptions options;
  options.program = query[0];
  options.args.assign(query.begin() + 1, query.end());
  options.stderr_mode = StdioMode::Null;
  auto owners = run_process_output(options);
  ASSERT_TRUE(owners) << owners.error();
  std::stringstream lines(owners->stdout_bytes);
  std::string foreign;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("mirevo-web: ")) foreign += line + "\n";
  }
  EXPECT_EQ(foreign, "") << "files of other installed packages";
}

// Installed, the shell is /usr/lib/mirevo-web/mirevo-web-desktop and finds its payload there by
// the last resource-directory rule; extracted elsewhere, the tree is an AppDir.
TEST(DebianPackage, ExtractedShellLoadsTheDemoUi) {
  fs::path package = built_package();
  ASSERT_FALSE(package.empty());
  mirevo_test::TempDir scratch;
  fs::path root = scratch.path() / "root";
  run_tool({"dpkg-deb", "--extract", package.string(), root.string()});
  mark_unpacker_runs(root / "usr/lib/mirevo-web/payload");
  Install extracted{root / "usr"};  // started through the /usr/bin link

  // Without APPDIR the installed place; on a machine where the package is installed, that one is
  // a payload of its own, which leaves no mark.
  if (!fs::exists("/usr/lib/mirevo-web")) {
    expect_payload_missing_at(extracted, scratch.path() / "installed-place",
                              "/usr/lib/mirevo-web/payload/unpack.mjs");
  }
  expect_demo_ui_then_clean_exit(extracted, scratch.path() / "extracted",
                                 {{"APPDIR", root.string()}});
  EXPECT_TRUE(unpacker_ran(scratch.path() / "extracted")) << "the extracted payload was used";
}

}  // namespace
}  // namespace mirevo_web::testing
