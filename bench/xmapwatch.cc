// Prints the CLOCK_MONOTONIC time at which top-level windows get mapped on the X display, so
// the bench can tell when a program's window first appears. Prints "ready" once it listens.
//
//   mirevo-bench-xmapwatch   ->  "map <ns> <window id> <name>" per mapped top-level window
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

std::string window_name(Display* display, Window window) {
  XTextProperty property{};
  std::string name = "?";
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    name.assign(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
  }
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return name;
}

}  // namespace

int main() {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "xmapwatch: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display.get());
  XSelectInput(display.get(), root, SubstructureNotifyMask);
  XSync(display.get(), False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display.get(), &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    int64_t at = monotonic_ns();
    std::printf("map %lld %lu %s\n", static_cast<long long>(at), event.xmap.window,
                window_name(display.get(), event.xmap.window).c_str());
    std::fflush(stdout);
  }
}
