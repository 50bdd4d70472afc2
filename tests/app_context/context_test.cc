// The application record: configuration, identity, package information, icon, scripts.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "base/text.h"
#include "test_files.h"

namespace mirevo_web::app_context {
namespace {

using window_shell::AppContext;

// Builds the context on the first call and shares it across every test in this file. The language
// makes initialising the function-local static thread-safe.
const AppContext& context() {
  static const AppContext built = build_app_context(embedded_asset_table());
  return built;
}

// The version text 0.3.9 must match the parsed version 0, 3, 9 with both string fields empty.
TEST(AppContext, ConfigurationValues) {
  const auto& config = context().config;
  EXPECT_EQ(config.product_name, "mirevo-web");
  EXPECT_EQ(config.version_text, "0.3.9");
  EXPECT_EQ(config.version, (window_shell::SemanticVersion{0, 3, 9, "", ""}));
  EXPECT_EQ(config.identifier, "com.dranquil.mirevo-web-desktop");
  EXPECT_EQ(config.content_security_policy,
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ipc: "
            "http://ipc.localhost");
  EXPECT_TRUE(config.global_script_api);
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_FALSE(config.gtk_application_id.has_value());
  EXPECT_EQ(config.frontend_dir, "frontend");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.packaged_programs, std::vector<std::string>{"binaries/node"});
}

// The start page repeats the policy in a meta content attribute, so the exact text
// content="<policy>" must appear in it byte for byte.
TEST(AppContext, StartPageMetaPolicyEqualsTheConfiguredOne) {
  const std::string page = test::source_file("frontend/index.html");
  EXPECT_NE(page.find("content=\"" + context().config.content_security_policy + "\""),
            std::string::npos);
}

// Every listed icon must be non-empty in the source tree, and the icns file is then walked chunk
// by chunk.
TEST(AppContext, BundleFilesExist) {
  for (const std::string& icon : context().config.bundle_icons) {
    EXPECT_FALSE(test::source_file(icon).empty()) << icon;
  }
  const std::string icns = test::source_file("icons/icon.icns");
  // Sixteen bytes cover the eight-byte container header plus at least one eight-byte chunk header.
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // Reads four bytes at an offset as an unsigned big-endian integer. Each byte is cast to uint8_t
  // first so a char above 127 is not sign-extended; bytes 00 00 01 00 give 256.
  const auto big_endian = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(icns[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(icns[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(icns[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(icns[at + 3]));
  };
  // Bytes 4 to 7 hold the total length, which must equal the file size.
  EXPECT_EQ(big_endian(4), icns.size());
  // Chunks tile the container exactly; the 128 pixel one is there.
  bool has_128 = false;
  // Chunks start after the 8-byte header. Each chunk has a four-byte type and then a four-byte
  // length that counts its own header, so adding the length steps to the next chunk.
  for (size_t at = 8; at < icns.size();) {
    const uint32_t length = big_endian(at + 4);
    // A length below 8 could leave the walk stuck on one chunk; a length of zero would loop
    // forever.
    ASSERT_GE(length, 8u);
    has_128 = has_128 || icns.substr(at, 4) == "ic07";
    at += length;
    // Reaching the file size exactly, never past it, means the chunks leave no gap and no overrun.
    EXPECT_LE(at, icns.size());
  }
  EXPECT_TRUE(has_128);
}

// Name and version mirror the configuration. The description must be valid UTF-8, contain the
// product name and the given CJK text, and end with a full-width full stop.
TEST(AppContext, PackageInformation) {
  const auto& package = context().package_info;
  EXPECT_EQ(package.name, "mirevo-web");
  EXPECT_EQ(package.name, context().config.product_name);
  EXPECT_EQ(package.version, (window_shell::SemanticVersion{0, 3, 9, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.target_name, "mirevo-web-desktop");
  EXPECT_TRUE(is_valid_utf8(package.description));
  EXPECT_NE(package.description.find("mirevo-web"), std::string::npos);
  EXPECT_NE(package.description.find("桌面"), std::string::npos);
  EXPECT_TRUE(package.description.ends_with("。"));
}

// An RGBA picture of 32 by 32 pixels at 4 bytes each is 32 * 32 * 4 = 4096 bytes.
TEST(AppContext, WindowIconIsThe32PixelPicture) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  GError* error = nullptr;
  const std::string path = std::string(MIREVO_SOURCE_DIR) + "/icons/32x32.png";
  // The unique_ptr with g_object_unref releases the pixbuf on every exit, including a failed
  // ASSERT.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
      gdk_pixbuf_new_from_file(path.c_str(), &error), g_object_unref);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  // With alpha, the pixbuf holds four bytes per pixel, matching the icon's RGBA layout.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
  // Pixbuf rows may carry padding, so the rowstride locates each source row, while the icon's rows
  // are packed at exactly 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32 * 4; ++x) {
      ASSERT_EQ(icon.rgba[y * 128 + x], pixels[y * stride + x]) << "row " << y << " byte " << x;
    }
  }
  // Rows from the top: the corner is outside the rounded square, the middle is painted.
  EXPECT_EQ(icon.rgba[3], 0);
  // Byte 3 is the alpha of the top-left pixel. (16 * 32 + 4) * 4 + 3 = 2067 is the alpha of row
  // 16, column 4.
  EXPECT_EQ(icon.rgba[(16 * 32 + 4) * 4 + 3], 255);
}

// Vector equality compares element by element, so the three scripts must also keep this order.
TEST(AppContext, GlobalScriptsInOrder) {
  EXPECT_EQ(
      context().global_api_scripts,
      (std::vector<std::string>{window_shell::core_api_script(), window_shell::dialog_api_script(),
                                window_shell::opener_api_script()}));
}

// The context's asset slots serve the plain start page and a single hash equal to the hash of the
// served script.
TEST(AppContext, AssetsAreTheTableBehindTheSlots) {
  const auto& assets = context().assets;
  ASSERT_TRUE(assets.get);
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(std::string(page->begin(), page->end()), test::source_file("frontend/index.html"));
  auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  auto script = assets.get("/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(hashes[0].source, test::csp_sha256(script->data(), script->size()));
}

// A second, independent build must match the cached one; the manifests are compared by count only.
TEST(AppContext, EveryBuildIsEqual) {
  const AppContext again = build_app_context(embedded_asset_table());
  EXPECT_EQ(again.config.identifier, context().config.identifier);
  EXPECT_EQ(again.config.version, context().config.version);
  EXPECT_EQ(again.default_window_icon.rgba, context().default_window_icon.rgba);
  EXPECT_EQ(again.global_api_scripts, context().global_api_scripts);
  EXPECT_EQ(again.access_policy.allowed, context().access_policy.allowed);
  EXPECT_EQ(again.access_policy.denied, context().access_policy.denied);
  EXPECT_EQ(again.access_policy.manifests.size(), context().access_policy.manifests.size());
}

}  // namespace
}  // namespace mirevo_web::app_context
