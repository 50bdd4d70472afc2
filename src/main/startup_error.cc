#include "main/startup_error.h"

#include "base/eprint.h"
#include "base/json.h"
#include "window_shell/events.h"

namespace mirevo_web {

void present_startup_error(const window_shell::AppHandle& app, const std::string& title,
                           const std::string& detail) {
  // A generic object, written in key order: "detail" comes before "title".
  Json payload = Json::object();
  payload["title"] = title;
  payload["detail"] = detail;
  auto emitted = window_shell::emit(app, "startup-error", payload);
  if (!emitted) eprint_line("[desktop] 呈现启动错误失败: " + emitted.error());
  eprint_line("[desktop] 启动失败: " + title + "\n" + detail);
}

}  // namespace mirevo_web
