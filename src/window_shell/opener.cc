/*
 * Hands a URL to the desktop's default handler through GIO, and turns a failed launch into an
 * error carrying GLib's message or a fallback text.
 */
#include "window_shell/opener.h"

#include <gio/gio.h>

#include "base/glib_ptr.h"

namespace mirevo_web::window_shell {

Status open_url_external(const std::string& url) {
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return unexpected(std::string(error ? error->message : "no handler for the URL"));
  }
  return {};
}

}  // namespace mirevo_web::window_shell
