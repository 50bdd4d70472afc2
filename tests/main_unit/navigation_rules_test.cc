// Which URLs the host page may load, and the origin text that the guard compares.
#include "main/navigation_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.h"

namespace mirevo_web {

// A failing row names the verdict, not its bytes.
static void PrintTo(NavigationClass verdict, std::ostream* out) {
  switch (verdict) {
    case NavigationClass::Allow:
      *out << "Allow";
      return;
    case NavigationClass::OpenExternal:
      *out << "OpenExternal";
      return;
    case NavigationClass::Refuse:
      *out << "Refuse";
      return;
  }
  *out << "NavigationClass " << static_cast<int>(verdict);
}

namespace {

constexpr auto kAllow = NavigationClass::Allow;
constexpr auto kOpen = NavigationClass::OpenExternal;
constexpr auto kRefuse = NavigationClass::Refuse;

struct NavigationCase {
  std::string url;
  std::optional<std::string> remembered;
  NavigationClass expected;
};

const std::optional<std::string> kNone;
const std::optional<std::string> kServer = "http://127.0.0.1:31415";

TEST(ClassifyNavigationUrl, EveryRule) {
  const NavigationCase cases[] = {
      // Our own scheme, by its eight-byte prefix; nothing serves an asset protocol.
      {"shell://localhost/index.html", kNone, kAllow},
      {"shell://localhost/", kServer, kAllow},
      {"shell://", kNone, kAllow},
      {"asset://localhost/some/file.png", kNone, kRefuse},
      {"asset://localhost/some/file.png", kServer, kRefuse},
      {"SHELL://localhost/index.html", kNone, kRefuse},
      {"https://example.com/shell://localhost/", kNone, kOpen},
      // about: pages, whole text only.
      {"about:blank", kNone, kAllow},
      {"about:srcdoc", kServer, kAllow},
      {"about:blank#top", kNone, kRefuse},
      {"about:srcdoc?x", kNone, kRefuse},
      {"about:config", kNone, kRefuse},
      {"about:blank ", kNone, kRefuse},
      // Not URLs at all.
      {"", kNone, kRefuse},
      {"not a url", kNone, kRefuse},
      {"http://", kNone, kRefuse},
      {"http://[::1", kServer, kRefuse},
      // Nothing is served from shell.localhost: like every name under localhost it goes out,
      // on the default ports as on any other, before and after a good start.
      {"http://shell.localhost", kNone, kOpen},
      {"http://shell.localhost/index.html?x=1#y", kNone, kOpen},
      {"https://shell.localhost/", kNone, kOpen},
      {"http://shell.localhost:80/", kServer, kOpen},
      {"https://shell.localhost:443/", kServer, kOpen},
      {"HTTP://SHELL.LOCALHOST/", kNone, kOpen},
      {"http://ipc.localhost/", kNone, kOpen},
      {"http://shell.localhost:8080/", kNone, kOpen},
      {"https://shell.localhost:80/", kNone, kOpen},
      {"http://shell.localhost.evil.com/", kNone, kOpen},
      {"http://user@shell.localhost@other.example/", kNone, kOpen},
      {"http://shell.localhost@other.example/", kNone, kOpen},
      {"ws://shell.localhost/", kNone, kRefuse},
      // No remembered origin: every loopback address is refused.
      {"http://127.0.0.1:31415/", kNone, kRefuse},
      {"http://127.0.0.1/", kNone, kRefuse},
      {"http://127.0.0.1:1/", kNone, kRefuse},
      {"https://127.0.0.1:31415/", kNone, kRefuse},
      {"https://example.com/", kNone, kOpen},
      {"https://example.com/path?q=1#f", kNone, kOpen},
      {"http://example.com:8080/", kNone, kOpen},
      // The remembered origin: path, query and fragment do not matter.
      {"http://127.0.0.1:31415", kServer, kAllow},
      {"http://127.0.0.1:31415/", kServer, kAllow},
      {"http://127.0.0.1:31415/deep/path/page.html", kServer, kAllow},
      {"http://127.0.0.1:31415/?q=1&r=2", kServer, kAllow},
      {"http://127.0.0.1:31415/#fragment", kServer, kAllow},
      {"http://127.0.0.1:31415/a?b#c", kServer, kAllow},
      {"HTTP://127.0.0.1:31415/", kServer, kAllow},
      {"http://127.1:31415/", kServer, kAllow},
      {"http://127.0.0.1:31416/", kServer, kRefuse},
      {"http://localhost:31415/", kServer, kRefuse},
      {"http://127.0.0.1/", kServer, kRefuse},
      {"http://127.0.0.1:80/", kServer, kRefuse},
      {"https://127.0.0.1:31415/", kServer, kRefuse},
      {"http://[::1]:31415/", kServer, kRefuse},
      // A remembered origin on the default port is stored without it.
      {"http://127.0.0.1/", std::string("http://127.0.0.1"), kAllow},
      {"http://127.0.0.1:80/x", std::string("http://127.0.0.1"), kAllow},
      // Other loopback hosts on any port.
      {"http://127.8.9.10/", kNone, kRefuse},
      {"http://127.8.9.10:31415/", kServer, kRefuse},
      {"https://127.255.255.255/", kNone, kRefuse},
      {"http://2130706433/", kNone, kRefuse},
      {"http://localhost/", kNone, kRefuse},
      {"http://LOCALHOST:31415/", kServer, kRefuse},
      {"http://LocalHost:9/", kNone, kRefuse},
      {"https://localhost/", kNone, kRefuse},
      {"http://[::1]/", kNone, kRefuse},
      {"http://[0:0:0:0:0:0:0:1]:8080/", kNone, kRefuse},
      // Everything else is somebody else's site.
      {"http://0.0.0.0/", kNone, kOpen},
      {"http://0.0.0.0:31415/", kServer, kOpen},
      {"http://128.0.0.1/", kNone, kOpen},
      {"http://126.255.255.255/", kNone, kOpen},
      {"http://sub.localhost/", kNone, kOpen},
      {"http://localhost./", kNone, kOpen},
      {"http://notlocalhost/", kNone, kOpen},
      {"http://[::ffff:127.0.0.1]/", kNone, kOpen},
      {"http://[::2]/", kNone, kOpen},
      {"http://[2001:db8::1]:443/", kNone, kOpen},
      // Schemes other than http and https.
      {"file:///etc/passwd", kNone, kRefuse},
      {"file://127.0.0.1/etc/passwd", kServer, kRefuse},
      {"data:text/html,<b>hi</b>", kNone, kRefuse},
      {"javascript:alert(1)", kNone, kRefuse},
      {"blob:http://127.0.0.1:31415/uuid", kNone, kRefuse},
      {"ws://example.com/", kNone, kRefuse},
      {"ftp://example.com/", kNone, kRefuse},
      {"mailto:someone@example.com", kNone, kRefuse},
      {"chrome://settings", kNone, kRefuse},
  };
  for (const auto& test_case : cases) {
    NavigationClass verdict = classify_navigation_url(test_case.url, test_case.remembered);
    EXPECT_EQ(verdict, test_case.expected)
        << "url " << test_case.url << " remembered " << test_case.remembered.value_or("(none)");
  }
}

TEST(ClassifyNavigationUrl, BlobOfTheRememberedOriginIsAllowed) {
  // A blob URL takes the origin of the URL it wraps.
  EXPECT_EQ(classify_navigation_url("blob:http://127.0.0.1:31415/uuid", kServer), kAllow);
}

TEST(UrlOriginText, OriginsAsTheGuardComparesThem) {
  EXPECT_EQ(url_origin_text(std::nullopt), std::nullopt);
  struct OriginCase {
    std::string url;
    std::string origin;
  };
  const OriginCase cases[] = {
      {"http://127.0.0.1:31415", "http://127.0.0.1:31415"},
      {"http://127.0.0.1:31415/path?q#f", "http://127.0.0.1:31415"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:443/", "http://127.0.0.1:443"},
      {"https://example.com:443/x", "https://example.com"},
      {"https://Example.COM:8443", "https://example.com:8443"},
      {"http://user:pass@example.com/", "http://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"about:blank", "null"},
      {"data:,x", "null"},
      {"file:///tmp/x", "null"},
  };
  for (const auto& test_case : cases) {
    auto parsed = url::parse(test_case.url);
    ASSERT_TRUE(parsed) << test_case.url;
    EXPECT_EQ(url_origin_text(std::optional<url::Url>(*parsed)), test_case.origin) << test_case.url;
  }
}

}  // namespace
}  // namespace mirevo_web
