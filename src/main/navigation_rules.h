// What the host page may load: our own pages and the one loopback origin that the shell
// started; ordinary web addresses go to the desktop's browser; everything else is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace mirevo_web {

enum class NavigationClass { Allow, OpenExternal, Refuse };

// scheme://host[:port] with the default port left out; "null" for an opaque origin.
std::optional<std::string> url_origin_text(const std::optional<url::Url>& url);

// `remembered` is the origin text of the running local server's user interface, if any.
NavigationClass classify_navigation_url(std::string_view url,
                                        const std::optional<std::string>& remembered);

}  // namespace mirevo_web
