// Opens a URL with the desktop's default handler.
#pragma once

#include <string>

#include "base/result.h"

namespace mirevo_web::window_shell {

Status open_url_external(const std::string& url);

}  // namespace mirevo_web::window_shell
