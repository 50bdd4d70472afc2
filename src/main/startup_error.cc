#include "main/startup_error.h"

#include <chrono>
#include <thread>

#include "base/eprint.h"
#include "base/json.h"
#include "main/navigation.h"
#include "window_shell/events.h"
#include "window_shell/names.h"
#include "window_shell/window.h"

namespace mirevo_web {
namespace {

// A run that fails at once can finish before the start page's script has subscribed; the
// failure would then be lost and the page would spin for ever. So while the host page still
// shows the embedded start page, give its script a moment to listen.
void wait_for_start_page(const window_shell::AppHandle& app) {
  if (window_shell::on_main_thread()) return;
  const window_shell::WebviewRef host = host_page_ref(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto url = window_shell::webview_url(host);
    if (!url || !url->starts_with(window_shell::kAppSchemePrefix)) return;
    if (window_shell::page_listens(host, "startup-error")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void present_startup_error(const window_shell::AppHandle& app, const std::string& title,
                           const std::string& detail) {
  // A generic object, written in key order: "detail" comes before "title".
  wait_for_start_page(app);
  Json payload = Json::object();
  payload["title"] = title;
  payload["detail"] = detail;
  auto emitted = window_shell::emit(app, "startup-error", payload);
  if (!emitted) eprint_line("[desktop] 呈现启动错误失败: " + emitted.error());
  eprint_line("[desktop] 启动失败: " + title + "\n" + detail);
}

}  // namespace mirevo_web
