// The command bridge's answers: each call's one HTTP response to the page that made it.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/glib_ptr.h"
#include "window_shell/invoke.h"

namespace mirevo_web::window_shell {

struct AppCore;

// A page's request until it has its answer.
struct IpcAnswer {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string allow_origin;  // the calling document's origin, "*" when it sent none
  std::weak_ptr<AppCore> core;
  std::atomic<bool> answered{false};
};

// Main thread: the response, `body` as JSON text (empty for the preflight's 204).
void send_answer(IpcAnswer& answer, int status, const std::string& body);
// The call's resolver: its first answer goes out, from the main thread or as a task to it. 200
// with the JSON text, or 400 with the error text as a JSON string.
Resolver answer_resolver(std::shared_ptr<IpcAnswer> answer);

}  // namespace mirevo_web::window_shell
