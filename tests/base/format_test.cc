// Numbers the shell writes for machines (CSS, scripts, JSON, diagnostic lines) and reads back,
// with the locale set from the environment as the toolkit sets it at start. Also run under a
// comma-decimal locale (tests/CMakeLists.txt), where printf would write "0,5".
#include "base/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <vector>

#include "base/json.h"
#include "support/common.h"

namespace mirevo_web {
namespace {

class MachineNumbers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, ""); }
};

TEST_F(MachineNumbers, AreWrittenWithAPointWhateverTheLocale) {
  ASSERT_TRUE(mirevo_test::locale_as_asked()) << "the comma-decimal locale did not take effect";
  struct Case {
    double value;
    const char* shortest;
    const char* with_decimal;
    const char* fixed1;
  };
  const std::vector<Case> cases = {
      {0.5, "0.5", "0.5", "0.5"},
      {1.0, "1", "1.0", "1.0"},
      {792.0, "792", "792.0", "792.0"},
      {-1.25, "-1.25", "-1.25", "-1.2"},  // half to even
      {408.00000000000006, "408.00000000000006", "408.00000000000006", "408.0"},
      {0.34, "0.34", "0.34", "0.3"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0", "1000000000000000000000.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_shortest(c.value), c.shortest);
    EXPECT_EQ(format_shortest_with_decimal(c.value), c.with_decimal);
    EXPECT_EQ(format_fixed1(c.value), c.fixed1);
    EXPECT_EQ(format_optional_debug(c.value), std::string("Some(") + c.with_decimal + ")");
  }
}

TEST_F(MachineNumbers, JsonWritesAndReadsThemWithAPoint) {
  ASSERT_TRUE(mirevo_test::locale_as_asked()) << "the comma-decimal locale did not take effect";
  EXPECT_EQ(json_write(Json{{"ratio", 0.34}, {"scale", 1.5}}), R"({"ratio":0.34,"scale":1.5})");
  Json read = Json::parse("[0.34, 1.5e-3, -2.5]");
  EXPECT_EQ(read[0].get<double>(), 0.34);
  EXPECT_EQ(read[1].get<double>(), 0.0015);
  EXPECT_EQ(read[2].get<double>(), -2.5);
}

}  // namespace
}  // namespace mirevo_web
