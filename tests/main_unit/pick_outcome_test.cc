// How every outcome of a folder pick becomes the command's answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "dialog/pick_directory.h"

namespace mirevo_web::dialog {
namespace {

TEST(PickedDirectoryText, EveryOutcome) {
  using Path = std::filesystem::path;
  EXPECT_EQ(picked_directory_text(std::optional<Path>(Path("/home/user/project"))),
            "/home/user/project");
  EXPECT_EQ(picked_directory_text(std::optional<Path>(Path("/tmp/with space"))), "/tmp/with space");
  EXPECT_EQ(picked_directory_text(std::optional<Path>(Path("/tmp/caf\xC3\xA9"))),
            "/tmp/caf\xC3\xA9");
  EXPECT_EQ(picked_directory_text(std::optional<Path>(Path("/tmp/bad\xFFname"))),
            "/tmp/bad\xEF\xBF\xBDname");
  EXPECT_EQ(picked_directory_text(std::optional<Path>(Path(""))), std::nullopt);
  EXPECT_EQ(picked_directory_text(std::optional<Path>()), std::nullopt);

  testing::internal::CaptureStderr();
  EXPECT_EQ(picked_directory_text(unexpected(std::string("对话框未返回结果"))), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[desktop] pick-directory failed: 对话框未返回结果\n");
}

}  // namespace
}  // namespace mirevo_web::dialog
