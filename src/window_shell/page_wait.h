// Loading a page and learning when it is there, from the window layer's own signals: a load
// commits a document, a load ends, the page's script starts listening to an event.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

enum class PageArrival {
  Shown,     // the page is there and listens
  TimedOut,  // the limit passed first
  Gone,      // the webview, or the event loop, went first
};

struct PageWaitOptions {
  std::string url;    // loaded now
  std::string event;  // the page is there once its script listens to this
  int loads = 3;      // loads at most, the first included
  std::chrono::milliseconds limit{10000};
};

// Loads `options.url` into `webview` and calls `done` once, on the main thread: Shown once a
// document at that URL committed after the load was asked, its page listens to `options.event`
// and no load is under way (a later one would replace it); TimedOut or Gone when the limit, or
// the end of the webview or the loop, comes first. A load that ends with the view showing
// something else (a load still in flight won over ours and left its page, or an error page) is
// asked again at once, up to `options.loads` in all. From any thread; an error, and no call of
// `done`, when the loop has closed.
Status load_page_and_wait(const WebviewRef& webview, PageWaitOptions options,
                          std::function<void(PageArrival)> done);

}  // namespace mirevo_web::window_shell
