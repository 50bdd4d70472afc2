/*
 * Pins down the pane layout arithmetic, logical window sizes, layout mode names and the decoding
 * of layout metrics. compute_pane_layout takes a mode, the metrics and a window width and height.
 * It yields a host rect covering the window plus an optional content slot for the pane. The tables
 * trace bounds, clamps and NaN handling with concrete numbers. decode_layout_metrics accepts a
 * JSON object keyed by camelCase names or an array of up to seven positional values, and its error
 * texts are compared exactly.
 */
#include "native_layout/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_layout/testing.h"

namespace mirevo_web::native_layout {

namespace {

// Quiet NaN is fed to each input in turn to pin down how the layout treats it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Default metrics with only the top band set, the least input that yields a content slot.
LayoutMetrics top48() {
  LayoutMetrics metrics;
  metrics.top_height = 48;
  return metrics;
}

// One table row: a trace name, window width and height, the metrics, and the expected content
// slot.
struct Row {
  const char* name;
  double width;
  double height;
  LayoutMetrics metrics;
  LayoutRect slot;
};

TEST(ComputePaneLayout, WorkedExamples) {
  // The ratio product stands unrounded where nothing bounds it.
  const double ratio_width = 0.34 * 1200;
  // 0.34 × 1200 is not exactly 408 in double arithmetic; the rows use this value where the slot
  // keeps the product unrounded.
  ASSERT_EQ(ratio_width, 408.00000000000006);

  auto with = [](auto change) {
    LayoutMetrics metrics = top48();
    change(metrics);
    return metrics;
  };
  // With the defaults, a 1200×800 window gives a 408-wide slot at x 792 under the 48 top band, and
  // bottom 100 shortens the height to 652. Pane width 100 keeps width 100 while x stays at 920,
  // where a 280-wide slot would sit. Pane width 1000 is capped at 920, leaving x at 280.
  const Row rows[] = {
      {"top only", 1200, 800, top48(), {792, 48, 408, 752}},
      {"bottom 100", 1200, 800, with([](auto& m) { m.bottom_height = 100; }), {792, 48, 408, 652}},
      {"ratio 0.5", 1200, 800, with([](auto& m) { m.pane_ratio = 0.5; }), {600, 48, 600, 752}},
      {"pane width 100", 1200, 800, with([](auto& m) { m.pane_width = 100; }), {920, 48, 100, 752}},
      {"pane width 1000",
       1200,
       800,
       with([](auto& m) { m.pane_width = 1000; }),
       {280, 48, 920, 752}},
      {"left 10", 1200, 800, with([](auto& m) { m.left_width = 10; }), {10, 48, ratio_width, 752}},
      {"left 2000", 1200, 800, with([](auto& m) { m.left_width = 2000; }), {1199, 48, 1, 752}},
      {"left -5", 1200, 800, with([](auto& m) { m.left_width = -5; }), {0, 48, ratio_width, 752}},
      {"top 900", 1200, 800, with([](auto& m) { m.top_height = 900; }), {792, 800, 408, 1}},
      {"500x400", 500, 400, top48(), {280, 48, 220, 352}},
      {"200x400", 200, 400, top48(), {199, 48, 1, 352}},
      {"0x0", 0, 0, top48(), {0, 1, 1, 1}},
  };
  // Further rows: leftWidth sets x directly, with -5 raised to 0 and 2000 lowered to 1199 with
  // width 1. Top 900 puts y at the window height 800 with height 1. A 500-wide window still gives
  // a slot starting at x 280, and at 200×400 x is pinned to 199 and width to 1.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LayoutGeometry geometry =
        compute_pane_layout(LayoutMode::Workspace, row.metrics, row.width, row.height);
    ASSERT_TRUE(geometry.content_slot.has_value());
    EXPECT_EQ(geometry.content_slot->x, row.slot.x);
    EXPECT_EQ(geometry.content_slot->y, row.slot.y);
    EXPECT_EQ(geometry.content_slot->width, row.slot.width);
    EXPECT_EQ(geometry.content_slot->height, row.slot.height);
    // The host always spans the window, with width and height raised to at least 1.
    EXPECT_EQ(geometry.host, (LayoutRect{0, 0, std::fmax(row.width, 1), std::fmax(row.height, 1)}));
  }
}

// Without leftWidth the slot width comes out as exactly 408, not the unrounded product, unlike the
// left 10 row.
TEST(ComputePaneLayout, FirstRowWidthIsBoundedToExactly408) {
  LayoutGeometry geometry = compute_pane_layout(LayoutMode::Workspace, top48(), 1200, 800);
  ASSERT_TRUE(geometry.content_slot);
  EXPECT_EQ(geometry.content_slot->width, 408.0);
  EXPECT_NE(geometry.content_slot->width, 0.34 * 1200);
}

// A 0×0 window counts as 1×1, so the top band of 48 is held to y 1 and every size sits at its
// minimum of 1.
TEST(ComputePaneLayout, ZeroWindowHost) {
  LayoutGeometry geometry = compute_pane_layout(LayoutMode::Workspace, top48(), 0, 0);
  EXPECT_EQ(geometry.host, (LayoutRect{0, 0, 1, 1}));
  EXPECT_EQ(geometry.content_slot, (LayoutRect{0, 1, 1, 1}));
}

// A slot needs topHeight set and Workspace mode; otherwise only the host rect is produced.
TEST(ComputePaneLayout, NoSlotWithoutTopHeightOrInFullscreen) {
  LayoutGeometry absent = compute_pane_layout(LayoutMode::Workspace, LayoutMetrics{}, 1200, 800);
  EXPECT_EQ(absent.host, (LayoutRect{0, 0, 1200, 800}));
  EXPECT_FALSE(absent.content_slot);
  LayoutGeometry fullscreen = compute_pane_layout(LayoutMode::HostFullscreen, top48(), 1200, 800);
  EXPECT_EQ(fullscreen.host, (LayoutRect{0, 0, 1200, 800}));
  EXPECT_FALSE(fullscreen.content_slot);
}

// With the ratio unset, the target is 0.34 of the width, here the unrounded product because
// leftWidth fixes x.
TEST(ComputePaneLayout, NoneRatioMeans034) {
  LayoutMetrics metrics = top48();
  metrics.pane_ratio = std::nullopt;
  metrics.left_width = 10;
  auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->width, 0.34 * 1200);
}

// NaN is not swapped for a default: a NaN left or top passes into x or y and pushes the matching
// size to 1, while a NaN bottomHeight only brings the height down to 1.
TEST(ComputePaneLayout, NaNRules) {
  {
    SCOPED_TRACE("NaN leftWidth: x NaN, width 1");
    LayoutMetrics metrics = top48();
    metrics.left_width = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    ASSERT_TRUE(slot);
    EXPECT_TRUE(std::isnan(slot->x));
    EXPECT_EQ(slot->width, 1);
    EXPECT_EQ(slot->y, 48);
    EXPECT_EQ(slot->height, 752);
  }
  {
    SCOPED_TRACE("NaN paneWidth: width NaN, right-edge x from g = minW");
    LayoutMetrics metrics = top48();
    metrics.pane_width = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->x, 920);
    EXPECT_TRUE(std::isnan(slot->width));
  }
  {
    SCOPED_TRACE("NaN bottomHeight: height 1");
    LayoutMetrics metrics = top48();
    metrics.bottom_height = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->y, 48);
    EXPECT_EQ(slot->height, 1);
  }
  {
    SCOPED_TRACE("NaN topHeight: y NaN, height 1");
    LayoutMetrics metrics = top48();
    metrics.top_height = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    ASSERT_TRUE(slot);
    EXPECT_TRUE(std::isnan(slot->y));
    EXPECT_EQ(slot->height, 1);
    EXPECT_EQ(slot->x, 792);
  }
  {
    SCOPED_TRACE("NaN W and H count as 1");
    LayoutGeometry geometry = compute_pane_layout(LayoutMode::Workspace, top48(), kNaN, kNaN);
    EXPECT_EQ(geometry.host, (LayoutRect{0, 0, 1, 1}));
    EXPECT_EQ(geometry.content_slot, (LayoutRect{0, 1, 1, 1}));
  }
  {
    SCOPED_TRACE("NaN minWidth counts as 1");
    LayoutMetrics metrics = top48();
    metrics.min_width = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    // The result matches the top only row of the worked examples.
    EXPECT_EQ(slot, (LayoutRect{792, 48, 408, 752}));
  }
  {
    SCOPED_TRACE("NaN paneRatio: target NaN, g = minW");
    LayoutMetrics metrics = top48();
    metrics.pane_ratio = kNaN;
    auto slot = compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
    // With the ratio target NaN, the slot takes minWidth 280 as its width, so x is 920.
    EXPECT_EQ(slot, (LayoutRect{920, 48, 280, 752}));
  }
}

// A scale below 0.01, including 0, negative values and NaN, is raised to 0.01 before the sizes are
// divided by it.
TEST(LogicalWindowSize, ScaleRaisedToAtLeastOneHundredth) {
  EXPECT_EQ(logical_window_size(1200, 800, 1), (std::pair<double, double>{1200, 800}));
  EXPECT_EQ(logical_window_size(2400, 1600, 2), (std::pair<double, double>{1200, 800}));
  EXPECT_EQ(logical_window_size(12, 8, 0), (std::pair<double, double>{12 / 0.01, 8 / 0.01}));
  EXPECT_EQ(logical_window_size(12, 8, kNaN), (std::pair<double, double>{12 / 0.01, 8 / 0.01}));
  EXPECT_EQ(logical_window_size(12, 8, -3), (std::pair<double, double>{12 / 0.01, 8 / 0.01}));
  EXPECT_EQ(logical_window_size(0, 0, 1.5), (std::pair<double, double>{0, 0}));
}

// Wire names match only exactly, with no case folding and no trimming; debug names spell out the
// enumerators.
TEST(LayoutMode, Names) {
  EXPECT_EQ(layout_mode_wire_name(LayoutMode::Workspace), "workspace");
  EXPECT_EQ(layout_mode_wire_name(LayoutMode::HostFullscreen), "host-fullscreen");
  EXPECT_EQ(layout_mode_debug_name(LayoutMode::Workspace), "Workspace");
  EXPECT_EQ(layout_mode_debug_name(LayoutMode::HostFullscreen), "HostFullscreen");
  EXPECT_EQ(layout_mode_from_wire("workspace"), LayoutMode::Workspace);
  EXPECT_EQ(layout_mode_from_wire("host-fullscreen"), LayoutMode::HostFullscreen);
  for (const char* text : {"Workspace", "HOST-FULLSCREEN", "workspace ", " workspace", ""}) {
    EXPECT_FALSE(layout_mode_from_wire(text)) << text;
  }
}

// Decoding ------------------------------------------------------------------------------------

LayoutMetrics decoded(const char* text) {
  // Decodes text that is expected to be accepted; on refusal it records the error and returns the
  // default metrics.
  auto result = decode_layout_metrics(Json::parse(text));
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
  return result ? *result : LayoutMetrics{};
}

std::string refused(const char* text) {
  auto result = decode_layout_metrics(Json::parse(text));
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error();
}

// The defaults are ratio 0.34, bottom 0 and minWidth 280, with the rest unset. An empty object or
// array decodes to them, and with topHeight unset no slot results.
TEST(DecodeLayoutMetrics, EmptyObjectArrayAndStartValueAgree) {
  LayoutMetrics start;
  EXPECT_EQ(start.pane_ratio, 0.34);
  EXPECT_EQ(start.bottom_height, 0);
  EXPECT_EQ(start.min_width, 280);
  EXPECT_FALSE(start.top_height || start.left_width || start.pane_width || start.scale_factor);
  EXPECT_EQ(decoded("{}"), start);
  EXPECT_EQ(decoded("[]"), start);
  EXPECT_FALSE(compute_pane_layout(LayoutMode::Workspace, start, 1200, 800).content_slot);
}

// Unknown members and wrongly cased names such as TopHeight are ignored, even with a string value;
// negative widths are kept.
TEST(DecodeLayoutMetrics, ObjectMembers) {
  LayoutMetrics metrics = decoded(
      R"({"topHeight":48,"leftWidth":-3.5,"paneWidth":100,"paneRatio":0.5,"bottomHeight":7,)"
      R"("minWidth":300,"scaleFactor":2,"unknown":"anything","TopHeight":"x"})");
  EXPECT_EQ(metrics.top_height, 48);
  EXPECT_EQ(metrics.left_width, -3.5);
  EXPECT_EQ(metrics.pane_width, 100);
  EXPECT_EQ(metrics.pane_ratio, 0.5);
  EXPECT_EQ(metrics.bottom_height, 7);
  EXPECT_EQ(metrics.min_width, 300);
  EXPECT_EQ(metrics.scale_factor, 2);
}

TEST(DecodeLayoutMetrics, NullOptionalsAreNone) {
  LayoutMetrics metrics = decoded(
      R"({"topHeight":null,"leftWidth":null,"paneWidth":null,"paneRatio":null,"scaleFactor":null})");
  EXPECT_EQ(metrics.top_height, std::nullopt);
  EXPECT_EQ(metrics.pane_ratio, std::nullopt);
  EXPECT_FALSE(compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot);
  metrics.top_height = 48;
  metrics.left_width = 10;
  EXPECT_EQ(compute_pane_layout(LayoutMode::Workspace, metrics, 1200, 800).content_slot->width,
            0.34 * 1200);
}

// Array positions are topHeight, leftWidth, paneWidth, paneRatio, bottomHeight, minWidth,
// scaleFactor. A shorter array keeps the defaults for the positions it leaves out, here minWidth
// 280.
TEST(DecodeLayoutMetrics, FiveElementArray) {
  LayoutMetrics metrics = decoded("[48, null, 100, 0.25, 12]");
  EXPECT_EQ(metrics.top_height, 48);
  EXPECT_EQ(metrics.left_width, std::nullopt);
  EXPECT_EQ(metrics.pane_width, 100);
  EXPECT_EQ(metrics.pane_ratio, 0.25);
  EXPECT_EQ(metrics.bottom_height, 12);
  EXPECT_EQ(metrics.min_width, 280);
  EXPECT_EQ(metrics.scale_factor, std::nullopt);
}

// Seven filled positions line up with the member order of LayoutMetrics' aggregate initialisation.
TEST(DecodeLayoutMetrics, SevenElementArray) {
  LayoutMetrics metrics = decoded("[1, 2, 3, 4, 5, 6, 7]");
  EXPECT_EQ(metrics, (LayoutMetrics{1, 2, 3, 4, 5, 6, 7}));
}

TEST(DecodeLayoutMetrics, EightElementArrayRefused) {
  EXPECT_EQ(refused("[1, 2, 3, 4, 5, 6, 7, 8]"),
            "invalid length 8, expected fewer elements in array");
}

TEST(DecodeLayoutMetrics, OtherKindsRefused) {
  EXPECT_EQ(refused("null"), "invalid type: null, expected struct LayoutMetrics");
  EXPECT_EQ(refused("\"x\""), "invalid type: string \"x\", expected struct LayoutMetrics");
  EXPECT_EQ(refused("3"), "invalid type: integer `3`, expected struct LayoutMetrics");
  EXPECT_EQ(refused("true"), "invalid type: boolean `true`, expected struct LayoutMetrics");
}

// bottomHeight and minWidth can't be null, whether named or given in positions five and six.
TEST(DecodeLayoutMetrics, NullRefusedForRequiredMembers) {
  EXPECT_EQ(refused(R"({"bottomHeight":null})"), "invalid type: null, expected f64");
  EXPECT_EQ(refused(R"({"minWidth":null})"), "invalid type: null, expected f64");
  EXPECT_EQ(refused("[null, null, null, null, null]"), "invalid type: null, expected f64");
  EXPECT_EQ(refused("[null, null, null, null, 0, null]"), "invalid type: null, expected f64");
}

TEST(DecodeLayoutMetrics, StringRefusedForEveryMember) {
  for (const char* name : {"topHeight", "leftWidth", "paneWidth", "paneRatio", "bottomHeight",
                           "minWidth", "scaleFactor"}) {
    std::string text = std::string("{\"") + name + "\":\"48\"}";
    EXPECT_EQ(refused(text.c_str()), "invalid type: string \"48\", expected f64") << name;
  }
  for (int index = 0; index < 7; ++index) {
    // Positions five and six hold valid numbers, so the only bad element is the one replaced by
    // the string.
    Json array = Json::array({nullptr, nullptr, nullptr, nullptr, 0, 280, nullptr});
    array[index] = "48";
    auto result = decode_layout_metrics(array);
    ASSERT_FALSE(result) << index;
    EXPECT_EQ(result.error(), "invalid type: string \"48\", expected f64") << index;
  }
}

TEST(DecodeLayoutMetrics, ElementTypeErrorComesBeforeLength) {
  // The string at position seven is reported rather than the eighth element's length error.
  EXPECT_EQ(refused(R"([1, 2, 3, 4, 5, 6, "7", 8])"), "invalid type: string \"7\", expected f64");
}

}  // namespace
}  // namespace mirevo_web::native_layout
