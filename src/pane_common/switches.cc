/*
 * Reads both pane switches from the environment on each call.
 */
#include "pane_common/switches.h"

#include "base/env.h"
#include "base/text.h"

namespace mirevo_web::pane_common {

bool native_child_webviews_enabled() {
  auto value = env_var("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  // An unset variable means on; only an off word, after trimming, turns it off.
  return !value || !switch_word_off(trim_unicode(*value));
}

bool pane_layout_debug_enabled() { return env_switch_on("MIREVO_WEB_PANE_LAYOUT_DEBUG"); }

}  // namespace mirevo_web::pane_common
