// Page waits: loads whose arrival the webview's own signals tell, never a poll.
#include "window_shell/page_wait.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

using Answers = std::vector<std::pair<std::function<void(PageArrival)>, PageArrival>>;

struct TimeoutTarget {
  std::weak_ptr<AppCore> core;
  std::string label;
  uint64_t id = 0;
};

bool listens(const WebviewEntry& webview, const std::string& event) {
  auto found = webview.listeners.find(event);
  return found != webview.listeners.end() && !found->second.empty();
}

// A document committed since the latest load was asked: the page, or what won over it.
bool committed_since(const WebviewEntry& webview, const PageWait& wait) {
  return webview.document.commits > wait.commits_before;
}

bool shown(const WebviewEntry& webview, const PageWait& wait) {
  return committed_since(webview, wait) && webview.document.url == wait.options.url;
}

void ask_load(WebviewEntry& webview, PageWait& wait) {
  if (wait.loads_asked >= wait.options.loads) return;
  ++wait.loads_asked;
  wait.commits_before = webview.document.commits;
  webkit_web_view_load_uri(webview.view, wait.options.url.c_str());
}

// Takes the wait out of its webview; its answer is given later, by `answer`.
void take_out(WebviewEntry& webview, const std::shared_ptr<PageWait>& wait, PageArrival arrival,
              Answers& answers) {
  std::erase(webview.page_waits, wait);
  if (wait->timeout_source != 0) g_source_remove(std::exchange(wait->timeout_source, 0));
  answers.emplace_back(std::move(wait->done), arrival);
}

// Each in a main-loop task of its own, outside the signal handler that settled it: what the
// caller does then (windows shown or hidden, another load) never runs inside WebKit's signals.
// Once the loop has closed, at once.
void answer(AppCore& core, Answers answers) {
  for (auto& [done, arrival] : answers) {
    if (!done) continue;
    auto call = [done, arrival = arrival] {
      run_guarded("a page wait's answer threw", [&] { done(arrival); });
    };
    if (!post_to_main(core, call)) call();
  }
}

// A load that ends with another document there (a load still in flight won over ours and left
// its page, or an error page in ours' place) is followed by ours again. A load that ends without
// a document (ours, cancelled by that other one) is not: the other's page is yet to come.
void settle(AppCore& core, WebviewEntry& webview, bool load_ended) {
  Answers answers;
  // A copy: taking a wait out changes the list.
  std::vector<std::shared_ptr<PageWait>> waits = webview.page_waits;
  for (const auto& wait : waits) {
    const bool there = shown(webview, *wait);
    if (there && !webview.load_under_way && listens(webview, wait->options.event)) {
      take_out(webview, wait, PageArrival::Shown, answers);
    } else if (load_ended && !there && committed_since(webview, *wait)) {
      ask_load(webview, *wait);
    }
  }
  answer(core, std::move(answers));
}

gboolean on_page_wait_timeout(gpointer data) noexcept {
  const auto* target = static_cast<const TimeoutTarget*>(data);
  run_guarded("a page wait's time-out threw", [&] {
    auto core = target->core.lock();
    WebviewEntry* webview = core ? find_webview(*core, target->label) : nullptr;
    if (webview == nullptr) return;
    auto found = std::find_if(webview->page_waits.begin(), webview->page_waits.end(),
                              [&](const auto& wait) { return wait->id == target->id; });
    if (found == webview->page_waits.end()) return;
    std::shared_ptr<PageWait> wait = *found;
    // This very source ends as it returns.
    wait->timeout_source = 0;
    Answers answers;
    take_out(*webview, wait, PageArrival::TimedOut, answers);
    answer(*core, std::move(answers));
  });
  return G_SOURCE_REMOVE;
}

void delete_timeout_target(gpointer data) { delete static_cast<TimeoutTarget*>(data); }

void start_wait(AppCore& core, const std::string& label, PageWaitOptions options,
                std::function<void(PageArrival)> done) {
  WebviewEntry* webview = find_webview(core, label);
  if (webview == nullptr) {
    answer(core, {{std::move(done), PageArrival::Gone}});
    return;
  }
  auto wait = std::make_shared<PageWait>();
  wait->id = core.next_page_wait_id++;
  wait->options = std::move(options);
  wait->done = std::move(done);
  const auto limit_ms =
      static_cast<guint>(std::clamp<int64_t>(wait->options.limit.count(), 0, G_MAXUINT));
  wait->timeout_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, limit_ms, on_page_wait_timeout,
      new TimeoutTarget{core.weak_from_this(), label, wait->id}, delete_timeout_target);
  webview->page_waits.push_back(wait);
  ask_load(*webview, *wait);
}

}  // namespace

void page_waits_on_load(AppCore& core, WebviewEntry& webview, WebKitLoadEvent event) {
  if (!webview.page_waits.empty()) settle(core, webview, event == WEBKIT_LOAD_FINISHED);
}

void page_waits_on_process_end(AppCore&, WebviewEntry& webview) {
  for (const auto& wait : webview.page_waits) ask_load(webview, *wait);
}

void page_waits_on_listen(AppCore& core, WebviewEntry& webview) {
  if (!webview.page_waits.empty()) settle(core, webview, false);
}

void end_page_waits(AppCore& core, WebviewEntry& webview) {
  Answers answers;
  std::vector<std::shared_ptr<PageWait>> waits = webview.page_waits;
  for (const auto& wait : waits) take_out(webview, wait, PageArrival::Gone, answers);
  answer(core, std::move(answers));
}

Status load_page_and_wait(const WebviewRef& webview, PageWaitOptions options,
                          std::function<void(PageArrival)> done) {
  return run_on_main_thread(webview.app,
                            [core = webview.app.core_ptr(), label = webview.label,
                             options = std::move(options), done = std::move(done)]() mutable {
                              start_wait(*core, label, std::move(options), std::move(done));
                            });
}

}  // namespace mirevo_web::window_shell
