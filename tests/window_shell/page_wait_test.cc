// Waiting for a page by the webview's own signals: a document that commits, a load that ends, a
// script that listens; a load that another wins over is made again.
#include "window_shell/page_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/gui_harness.h"
#include "support/loopback.h"
#include "window_shell/runtime.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_test::wait_for;
using mirevo_web::testing::eval;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::test_context;
using mirevo_web::testing::wait_for_script;
using namespace std::chrono_literals;

// "listening.html" listens to "page-ready" at once; "quiet.html" only when told to.
const std::map<std::string, std::string> kPages = {
    {"/index.html", "<!doctype html><title>first</title><body>first</body>"},
    {"/other.html", "<!doctype html><title>other</title><body>other</body>"},
    {"/listening.html",
     "<!doctype html><title>listening</title><body><script>"
     "window.__SHELL__.event.listen('page-ready', () => {})</script></body>"},
    {"/quiet.html",
     "<!doctype html><title>quiet</title><body><script>"
     "window.listenNow = () => window.__SHELL__.event.listen('page-ready', () => {})"
     "</script></body>"},
};

std::string page_url(const std::string& name) { return "shell://localhost/" + name; }

// The answers a wait gave, from the main thread.
struct Answers {
  std::mutex mutex;
  std::vector<PageArrival> given;

  std::function<void(PageArrival)> recorder() {
    return [this](PageArrival arrival) {
      EXPECT_TRUE(on_main_thread());
      std::lock_guard lock(mutex);
      given.push_back(arrival);
    };
  }
  std::vector<PageArrival> now() {
    std::lock_guard lock(mutex);
    return given;
  }
  bool one() { return !now().empty(); }
};

}  // namespace

void PrintTo(PageArrival arrival, std::ostream* out) {
  switch (arrival) {
    case PageArrival::Shown:
      *out << "Shown";
      return;
    case PageArrival::TimedOut:
      *out << "TimedOut";
      return;
    case PageArrival::Gone:
      *out << "Gone";
      return;
  }
}

namespace {

WebviewRef open_first_page(const AppHandle& app) {
  WindowOptions options;
  options.label = "main";
  auto webview =
      build_webview_window(app, options, WebviewOptions{"", WebviewUrl::app("index.html")});
  EXPECT_TRUE(webview);
  EXPECT_TRUE(wait_for_script(*webview, "document.title", "\"first\""));
  return *webview;
}

PageWaitOptions page_wait(const std::string& name, int loads = 3,
                          std::chrono::milliseconds limit = 60s) {
  return PageWaitOptions{page_url(name), "page-ready", loads, limit};
}

TEST(PageWait, ThePageIsThereOnlyOnceItsScriptListens) {
  run_gui_test(AppBuilder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_first_page(app);
    Answers answers;
    ASSERT_TRUE(load_page_and_wait(page, page_wait("quiet.html"), answers.recorder()));
    ASSERT_TRUE(wait_for_script(page, "typeof window.listenNow", "\"function\""));
    // Its load has ended, so anything that answers on the document alone has answered by now.
    ASSERT_TRUE(wait_for([&] {
      auto document = webview_document(page);
      return document && !document->loading && document->url == page_url("quiet.html");
    }));
    ASSERT_TRUE(run_on_main_thread(app, [] {}));
    EXPECT_EQ(answers.now(), std::vector<PageArrival>{});
    eval(page, "window.listenNow(); 0");
    ASSERT_TRUE(wait_for([&] { return answers.one(); }));
    EXPECT_EQ(answers.now(), std::vector<PageArrival>{PageArrival::Shown});
  });
}

// Another load, asked right after ours, wins over it: a page of our own, or one that fails and
// leaves an error page (a dead server's). The wait loads its page again when that load ends;
// allowed a single load, it leaves the winner there until its limit.
TEST(PageWait, ALoadThatWinsOverOursIsFollowedByOursAgain) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(mirevo_test::free_port()) + "/";
  struct Case {
    std::string winner;
    int loads;
    PageArrival expected;
  };
  const std::vector<Case> cases = {
      {page_url("other.html"), 3, PageArrival::Shown},
      {refused, 3, PageArrival::Shown},
      {page_url("other.html"), 1, PageArrival::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winner + " with " + std::to_string(c.loads) + " load(s)");
    run_gui_test(AppBuilder(), test_context(kPages, {}), [&](const AppHandle& app) {
      WebviewRef page = open_first_page(app);
      Answers answers;
      // One main-loop task: ours is asked, and the other at once after it.
      const auto limit = c.loads == 1 ? 2s : 60s;
      ASSERT_TRUE(run_on_main_thread(app, [&] {
        EXPECT_TRUE(load_page_and_wait(page, page_wait("listening.html", c.loads, limit),
                                       answers.recorder()));
        EXPECT_TRUE(webview_navigate(page, c.winner));
      }));
      ASSERT_TRUE(wait_for([&] { return answers.one(); }, std::chrono::seconds(30)));
      EXPECT_EQ(answers.now(), std::vector<PageArrival>{c.expected});
      if (c.expected == PageArrival::Shown) {
        EXPECT_EQ(eval(page, "location.href"), "\"" + page_url("listening.html") + "\"");
      } else {
        EXPECT_EQ(eval(page, "location.href"), "\"" + c.winner + "\"");
      }
    });
  }
}

TEST(PageWait, AWebviewThatGoesOrALoopThatEndsAnswersGone) {
  Answers closed;
  Answers ended;
  run_gui_test(AppBuilder(), test_context(kPages, {}), [&](const AppHandle& app) {
    // Closing the last window would end the application.
    WindowOptions keeper;
    keeper.label = "keeper";
    ASSERT_TRUE(build_window(app, keeper));
    WebviewRef page = open_first_page(app);
    ASSERT_TRUE(load_page_and_wait(page, page_wait("quiet.html"), closed.recorder()));
    ASSERT_TRUE(webview_close(page));
    ASSERT_TRUE(wait_for([&] { return closed.one(); }));
    EXPECT_EQ(closed.now(), std::vector<PageArrival>{PageArrival::Gone});
    // No such webview at all.
    Answers missing;
    ASSERT_TRUE(load_page_and_wait(page, page_wait("quiet.html"), missing.recorder()));
    ASSERT_TRUE(wait_for([&] { return missing.one(); }));
    EXPECT_EQ(missing.now(), std::vector<PageArrival>{PageArrival::Gone});
    // Still waiting when the body returns and the application exits.
    WebviewRef again = open_first_page(app);
    ASSERT_TRUE(load_page_and_wait(again, page_wait("quiet.html"), ended.recorder()));
  });
  EXPECT_EQ(ended.now(), std::vector<PageArrival>{PageArrival::Gone});
}

}  // namespace
}  // namespace mirevo_web::window_shell
