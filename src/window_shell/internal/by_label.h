// What the operations on windows and webviews by label share: finding the entry on the main
// thread, and turning logical sizes into GTK's pixels and back into physical ones.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

// GTK's pixels of a logical coordinate; a non-finite one is 0, a huge one is clamped.
inline int to_pixels(double logical) {
  if (!std::isfinite(logical)) return 0;
  return static_cast<int>(std::lround(std::clamp(logical, -1e9, 1e9)));
}

// A width or height as GTK takes it: at least one pixel.
inline int to_extent(double logical) { return std::max(1, to_pixels(logical)); }

inline int scale_of(GtkWindow* window) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

inline PhysicalSize physical_size(int width, int height, int scale) {
  return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                      static_cast<uint32_t>(std::max(0, height * scale))};
}

// Runs `fn` with the window's entry on the main thread; an error when no window has the label.
// T void: `fn` answers a Status.
template <typename T, typename F>
Result<T> with_window(const WindowRef& ref, F fn) {
  std::string label = ref.label;
  return call_on_main<T>(ref.app.core(),
                         [core = ref.app.core_ptr(), label, fn]() mutable -> Result<T> {
                           WindowEntry* window = find_window(*core, label);
                           if (window == nullptr) return unexpected(window_not_found(label));
                           return fn(*core, *window);
                         });
}

template <typename T, typename F>
Result<T> with_webview(const WebviewRef& ref, F fn) {
  std::string label = ref.label;
  return call_on_main<T>(ref.app.core(),
                         [core = ref.app.core_ptr(), label, fn]() mutable -> Result<T> {
                           WebviewEntry* webview = find_webview(*core, label);
                           if (webview == nullptr) return unexpected(webview_not_found(label));
                           return fn(*core, *webview);
                         });
}

}  // namespace mirevo_web::window_shell
