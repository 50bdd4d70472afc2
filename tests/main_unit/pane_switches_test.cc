// The hosting switch is off only for four words, the diagnostics switch on only for four.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "pane_common/hosting.h"
#include "pane_common/switches.h"

namespace mirevo_web::pane_common {
namespace {

struct SwitchCase {
  std::optional<std::string> value;  // none: unset
  bool expected;
};

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ASSERT_EQ(::setenv(name, value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name), 0);
  }
}

std::string shown(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "(unset)";
}

TEST(PaneSwitches, NativeChildWebviews) {
  const SwitchCase cases[] = {
      {std::nullopt, true},
      {"", true},
      {"1", true},
      {"yes", true},
      {"on", true},
      {"true", true},
      {"FALSE", true},
      {"Off", true},
      {"No", true},
      {"disabled", true},
      {"00", true},
      {"of f", true},
      {"\xFF", true},  // not Unicode: the default
      {"0", false},
      {"no", false},
      {"off", false},
      {"false", false},
      {"  off  ", false},
      {"off\n", false},
      {"\toff\r\n", false},
      {"\xC2\xA0no\xE3\x80\x80", false},  // no-break space and ideographic space trim too
  };
  for (const auto& test_case : cases) {
    set_variable("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", test_case.value);
    EXPECT_EQ(native_child_webviews_enabled(), test_case.expected) << shown(test_case.value);
  }
  ::unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

TEST(PaneSwitches, PaneLayoutDebug) {
  const SwitchCase cases[] = {
      {std::nullopt, false}, {"", false},
      {"TRUE", false},       {"On", false},
      {"YES", false},        {"2", false},
      {"0", false},          {"enabled", false},
      {"\xFF", false},       {"true", true},
      {"1", true},           {"on", true},
      {"yes", true},         {"  1  ", true},
      {"\ttrue\n", true},    {"\xE2\x80\x83yes\xE2\x80\xA8", true},
  };
  for (const auto& test_case : cases) {
    set_variable("MIREVO_WEB_PANE_LAYOUT_DEBUG", test_case.value);
    EXPECT_EQ(pane_layout_debug_enabled(), test_case.expected) << shown(test_case.value);
  }
  ::unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
}

TEST(PaneSwitches, ReadAfreshOnEveryCall) {
  ::setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "off", 1);
  EXPECT_FALSE(native_child_webviews_enabled());
  ::setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "on", 1);
  EXPECT_TRUE(native_child_webviews_enabled());
  ::unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

// The mode is the switch as it reads when asked, and the host page's label follows the mode.
TEST(PaneHosting, FromTheSwitchAndTheHostPageOfEachMode) {
  ::setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", " no\n", 1);
  const PaneHosting separate = pane_hosting_from_environment();
  ::unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  const PaneHosting native = pane_hosting_from_environment();
  EXPECT_FALSE(separate.native);
  EXPECT_TRUE(native.native);
  EXPECT_EQ(host_page_label(separate), "main");
  EXPECT_EQ(host_page_label(native), "main-host");
}

}  // namespace
}  // namespace mirevo_web::pane_common
