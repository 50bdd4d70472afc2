#include "main/failure_report.h"

#include "base/eprint.h"
#include "base/json.h"
#include "window_shell/events.h"

namespace mirevo_web {
namespace {

constexpr const char* kEvent = "startup-error";

// A run can fail before the start page's script has subscribed (a failure at once, or a start
// page loaded anew after the server ended): the window shell keeps the failure and hands it to
// the page the moment it listens, however long its load takes.
void emit_failure(const window_shell::AppHandle& app, const std::string& title,
                  const std::string& detail) {
  // A generic object, written in key order: "detail" comes before "title".
  Json payload = Json::object();
  payload["title"] = title;
  payload["detail"] = detail;
  auto emitted = window_shell::emit_retained(app, kEvent, payload);
  if (!emitted) eprint_line("[desktop] 呈现启动错误失败: " + emitted.error());
}

}  // namespace

void present_startup_error(const window_shell::AppHandle& app, const std::string& title,
                           const std::string& detail) {
  emit_failure(app, title, detail);
  // The title and each line of the detail go out as lines of their own.
  eprint_lines("[desktop] 启动失败: " + title + "\n" + detail);
}

void present_server_exit(const window_shell::AppHandle& app, const std::string& title,
                         const std::string& detail) {
  emit_failure(app, title, detail);
  eprint_line("[desktop] " + title + ": " + detail.substr(0, detail.find('\n')));
}

void forget_startup_error(const window_shell::AppHandle& app) {
  (void)window_shell::drop_retained(app, kEvent);
}

}  // namespace mirevo_web
