// Origins, host kinds and ports as the shell relies on them, plus error texts.
#include "url/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirevo_web::url {

// A failing check names the kind, not its bytes.
static void PrintTo(HostKind kind, std::ostream* out) {
  switch (kind) {
    case HostKind::None:
      *out << "None";
      return;
    case HostKind::Domain:
      *out << "Domain";
      return;
    case HostKind::Ipv4:
      *out << "Ipv4";
      return;
    case HostKind::Ipv6:
      *out << "Ipv6";
      return;
  }
  *out << "HostKind " << static_cast<int>(kind);
}

namespace {

using Pieces = std::array<uint16_t, 8>;

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto result = parse(input, base);
  EXPECT_TRUE(result.has_value()) << input << ": " << (result ? "" : result.error());
  return result ? std::move(*result) : Url{};
}

struct OriginCase {
  const char* input;
  const char* origin;
};

TEST(url_origin, SerialisesAsTheShellExpects) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:31415/x", "http://127.0.0.1:31415"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://example.com:443/a?b#c", "https://example.com"},
      {"https://user:pw@Example.COM:8443/", "https://example.com:8443"},
      {"ws://h:80/", "ws://h"},
      {"wss://h:444/", "wss://h:444"},
      {"ftp://h:21/", "ftp://h"},
      {"http://[::1]:5/", "http://[::1]:5"},
      {"about:blank", "null"},
      {"shell://localhost/index.html", "null"},
      {"file:///etc/passwd", "null"},
      {"data:text/plain,x", "null"},
      {"blob:https://example.com:443/uuid", "https://example.com"},
      {"blob:http://127.0.0.1:31415/uuid", "http://127.0.0.1:31415"},
      {"blob:ws://h/", "null"},
      {"blob:null/uuid", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_text(must_parse(c.input)), c.origin) << c.input;
  }
}

TEST(url_host, KindsAndValues) {
  Url v6 = must_parse("http://[::1]:5/");
  EXPECT_EQ(host_kind(v6), HostKind::Ipv6);
  EXPECT_EQ(ipv6(v6), (Pieces{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(port_text(v6), "5");
  EXPECT_EQ(hostname(v6), "[::1]");

  Url mapped = must_parse("http://[::ffff:127.0.0.1]/");
  EXPECT_EQ(host_kind(mapped), HostKind::Ipv6);
  EXPECT_EQ(ipv6(mapped), (Pieces{0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}));
  EXPECT_EQ(hostname(mapped), "[::ffff:7f00:1]");

  Url hex = must_parse("http://0x7f.1/");
  EXPECT_EQ(host_kind(hex), HostKind::Ipv4);
  EXPECT_EQ(ipv4(hex), 0x7f000001u);
  EXPECT_EQ(hostname(hex), "127.0.0.1");
  EXPECT_EQ(ipv6(hex), std::nullopt);
  EXPECT_EQ(domain(hex), std::nullopt);

  Url name = must_parse("http://LOCALHOST./");
  EXPECT_EQ(host_kind(name), HostKind::Domain);
  EXPECT_EQ(domain(name), "localhost.");
  EXPECT_EQ(ipv4(name), std::nullopt);

  Url opaque = must_parse("shell://localhost/index.html");
  EXPECT_EQ(host_kind(opaque), HostKind::Domain);
  EXPECT_EQ(domain(opaque), "localhost");

  EXPECT_EQ(host_kind(must_parse("file:///tmp/x")), HostKind::None);
  EXPECT_EQ(host_kind(must_parse("file://localhost/tmp/x")), HostKind::None);
  EXPECT_EQ(host_kind(must_parse("sc:///x")), HostKind::None);
  EXPECT_EQ(host_kind(must_parse("mailto:a@b")), HostKind::None);
  EXPECT_EQ(domain(must_parse("about:blank")), std::nullopt);
}

TEST(url_host, Ipv4NumberForms) {
  const char* forms[] = {"http://127.0.0.1/",  "http://127.1/",      "http://0x7f.0.0.1/",
                         "http://2130706433/", "http://0177.0.0.1/", "http://0x7F000001/",
                         "http://127.0.0.1./", "http://127.0.1/",    "http://%31%32%37.1/",
                         "http://１２７.１/"};
  for (const char* input : forms) {
    Url url = must_parse(input);
    EXPECT_EQ(ipv4(url), 0x7f000001u) << input;
    EXPECT_EQ(href(url), "http://127.0.0.1/") << input;
  }
  EXPECT_EQ(ipv4(must_parse("http://0/")), 0u);
  EXPECT_EQ(ipv4(must_parse("http://4294967295/")), 0xffffffffu);
  // Only special URLs read numbers as addresses.
  EXPECT_EQ(host_kind(must_parse("sc://127.1/")), HostKind::Domain);
}

TEST(url_host, Ipv6Forms) {
  struct Case {
    const char* input;
    const char* hostname;
    Pieces pieces;
  };
  const Case cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"http://[1::]/", "[1::]", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", {1, 0, 0, 2, 0, 0, 3, 4}},
      {"http://[1:0:2:0:0:0:3:4]/", "[1:0:2::3:4]", {1, 0, 2, 0, 0, 0, 3, 4}},
      {"http://[1:2:3:4:5:6:0:8]/", "[1:2:3:4:5:6:0:8]", {1, 2, 3, 4, 5, 6, 0, 8}},
      {"http://[::1.2.3.4]/", "[::102:304]", {0, 0, 0, 0, 0, 0, 0x102, 0x304}},
      {"http://[A:B:C:D:E:F:1:2]/", "[a:b:c:d:e:f:1:2]", {10, 11, 12, 13, 14, 15, 1, 2}},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.input);
    EXPECT_EQ(hostname(url), c.hostname) << c.input;
    EXPECT_EQ(ipv6(url), c.pieces) << c.input;
  }
}

TEST(url_port, Defaults) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("shell"), std::nullopt);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);  // schemes are compared lower-cased
  EXPECT_TRUE(is_special("file"));
  EXPECT_TRUE(is_special("wss"));
  EXPECT_FALSE(is_special("shell"));
  EXPECT_FALSE(is_special(""));

  EXPECT_EQ(must_parse("http://h:80/").port, std::nullopt);
  EXPECT_EQ(must_parse("http://h:0080/").port, std::nullopt);
  EXPECT_EQ(must_parse("http://h:443/").port, 443);
  EXPECT_EQ(must_parse("https://h:80/").port, 80);
  EXPECT_EQ(must_parse("sc://h:80/").port, 80);
  EXPECT_EQ(must_parse("http://h:65535/").port, 65535);
  EXPECT_EQ(must_parse("http://h:/").port, std::nullopt);
}

TEST(url_parse, ErrorTexts) {
  using testing::HasSubstr;
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"foo", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://h:65536/", "port out of range"},
      {"http://h:8a/", "invalid port"},
      {"http://a b/", "forbidden code point"},
      {"http://user@/", "missing host"},
      {"http:///", "missing host"},
      {"http://xn--a.\xC3\xB1/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.input;
  }
}

TEST(url_parse, RelativeToBase) {
  Url base = must_parse("http://127.0.0.1:31415/app/index.html?x#y");
  EXPECT_EQ(href(must_parse("style.css", &base)), "http://127.0.0.1:31415/app/style.css");
  EXPECT_EQ(href(must_parse("../a/./b/../c", &base)), "http://127.0.0.1:31415/a/c");
  EXPECT_EQ(href(must_parse("%2e%2E/x", &base)), "http://127.0.0.1:31415/x");
  EXPECT_EQ(href(must_parse("?q", &base)), "http://127.0.0.1:31415/app/index.html?q");
  EXPECT_EQ(href(must_parse("#h", &base)), "http://127.0.0.1:31415/app/index.html?x#h");
  EXPECT_EQ(href(must_parse("//other/p", &base)), "http://other/p");
  EXPECT_EQ(href(must_parse("shell://localhost/x", &base)), "shell://localhost/x");

  Url opaque = must_parse("about:blank");
  EXPECT_FALSE(parse("x", &opaque).has_value());
  EXPECT_EQ(href(must_parse("#top", &opaque)), "about:blank#top");
}

TEST(url_parse, FileUrls) {
  EXPECT_EQ(href(must_parse("file:c:\\foo\\bar")), "file:///c:/foo/bar");
  EXPECT_EQ(href(must_parse("file://localhost/C|/x")), "file:///C:/x");
  EXPECT_EQ(href(must_parse("file://server/share")), "file://server/share");
  Url base = must_parse("file:///C:/dir/file");
  EXPECT_EQ(href(must_parse("/x", &base)), "file:///C:/x");
  EXPECT_EQ(href(must_parse("../../..", &base)), "file:///C:/");
  EXPECT_EQ(pathname(must_parse("file:///C:/a/../..")), "/C:/");
}

TEST(url_parse, EncodesComponents) {
  Url url = must_parse("http://u s:p@h/a b/<c>?d e'f#g h`");
  EXPECT_EQ(url.username, "u%20s");
  EXPECT_EQ(pathname(url), "/a%20b/%3Cc%3E");
  EXPECT_EQ(search(url), "?d%20e%27f");
  EXPECT_EQ(hash(url), "#g%20h%60");
  EXPECT_EQ(search(must_parse("sc://h?'")), "?'");
  EXPECT_EQ(search(must_parse("http://h/?")), "");
  EXPECT_EQ(must_parse("http://h/?").query, "");
  EXPECT_EQ(hash(must_parse("http://h/#")), "");
  EXPECT_EQ(protocol(must_parse("HTTP://h")), "http:");
  EXPECT_EQ(host_text(must_parse("http://h:81")), "h:81");
}

TEST(url_parse, InvalidUtf8IsDecodedLossily) {
  Url url = must_parse("http://h/\xFF?\xC3#\xE2\x82");
  EXPECT_EQ(href(url), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(parse("http://\xFF/").has_value());
  EXPECT_EQ(href(must_parse("sc://\xFF/")), "sc://%EF%BF%BD/");
}

TEST(url_parse, InternationalDomains) {
  EXPECT_EQ(hostname(must_parse("http://B\xC3\xBC"
                                "cher.example/")),
            "xn--bcher-kva.example");
  EXPECT_EQ(hostname(must_parse("http://xn--bcher-kva.example/")), "xn--bcher-kva.example");
  EXPECT_EQ(hostname(must_parse("https://fa\xC3\x9F.de/")), "xn--fa-hia.de");
  EXPECT_EQ(hostname(must_parse("http://a\xE3\x80\x82"
                                "b/")),
            "a.b");  // ideographic full stop
  EXPECT_FALSE(parse("http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/").has_value());
  EXPECT_FALSE(parse("http://a\xE2\x80\x8D"
                     "b/")
                   .has_value());  // joiner between letters
  EXPECT_FALSE(parse("http://\xCC\x80"
                     "a/")
                   .has_value());  // leading combining mark
}

// Domain to ASCII where browsers and IDNA 2003 era mappings part ways; the rows come from the
// public host data, so they hold even where that data is not beside the checkout.
TEST(url_parse, InternationalHostsAsBrowsersSeeThem) {
  struct Case {
    const char* host;
    const char* ascii;  // nullptr: the URL must fail
  };
  const Case cases[] = {
      // An all-ASCII domain is only lower-cased, "xn--" labels and all; any other is checked
      // whole.
      {"xn--a", "xn--a"},
      {"XN--A.b", "xn--a.b"},
      {"xn--a.\u00DF", nullptr},
      {"xn--zca.\u00DF", "xn--zca.xn--zca"},
      {"xn--te\u0161la", nullptr},
      // Bidi rule.
      {"\u064Aa", nullptr},
      {"\u00E0.\u05D0\u0308", "xn--0ca.xn--ssa73l"},
      // Joiners: after a virama, and ZWNJ between joining letters, are kept.
      {"\u200D.example", nullptr},
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.com", "xn--mgba3gch31f060k.com"},
      // Hangul fillers are ignored.
      {"\u06B9.\u1873\u115F", "xn--skb.xn--g9e"},
      // Capital sigma becomes the ordinary small sigma; a final sigma stays.
      {"\u0392\u038C\u039B\u039F\u03A3.COM", "xn--nxasmq6b.com"},
      {"\u03B2\u03CC\u03BB\u03BF\u03C2.com", "xn--nxasmm1c.com"},
      // No DNS length limit.
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      // Default-ignorable code points vanish.
      {"look\u2060out.net", "lookout.net"},
      {"look\u180Eout.net", "lookout.net"},
      {"look\u206Bout.net", "lookout.net"},
      // Characters that once mapped to something with a dot are refused.
      {"a\u2488com", nullptr},
      {"www\u2025lookout.net", nullptr},
      // Mappings of the current Unicode.
      {"\u1E9E.com", "xn--zca.com"},
      {"\u04C0.com", "xn--s5a.com"},
      {"\u2183.com", "xn--r5g.com"},
      // Normalisation comes before the checks; '<' and '>' are then forbidden by the URL.
      {"=\u00AD\u0338", "xn--1ch"},
      {"<\u00AD", nullptr},
      {"\uFFFD.com", nullptr},
  };
  for (const Case& c : cases) {
    auto result = parse(std::string("https://") + c.host + "/x");
    if (!c.ascii) {
      EXPECT_FALSE(result.has_value()) << c.host << " gave " << (result ? href(*result) : "");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.host << ": " << result.error();
    EXPECT_EQ(hostname(*result), c.ascii) << c.host;
  }
}

// Rows that hold only when the mapping and every other property (normalisation, combining
// class, general category, bidi class, joining type) come from one Unicode version. Ours is
// 16.0.0; a code point new in 17.0 is unassigned there, so disallowed, and its rows say what
// 17.0 gives instead. The last rows show the same faults with code points new in 16.0.
TEST(url_parse, HostPropertiesComeFromOneUnicodeVersion) {
  struct Case {
    const char* host;
    const char* ascii;  // nullptr: the URL must fail
  };
  const Case cases[] = {
      {"\u1AEBa", nullptr},           // 17.0 refuses it too: the label begins with a combining mark
      {"a\u0897", "xn--a-nnd"},       // a non-spacing mark, not right-to-left
      {"\u05D0\u1AEB", nullptr},      // 17.0: xn--4db029h
      {"\u05D0\U0001171E", nullptr},  // a left-to-right mark in a right-to-left label
      {"\u088F\u200C\u088F", nullptr},                  // 17.0: xn--7xba251p
      {"\u0628\u0897\u200C\u0628", "xn--ngba28pkx3b"},  // a transparent mark before ZWNJ
      {"a\U0001612F\u200D", "xn--a-ugn1026l"},          // ZWJ after a virama
      {"\U00016D67\U00016D67", "xn--bj0f"},             // the pair composes to U+16D68
      {"\u00FC.xn--9i0fa", nullptr},                    // that pair decoded from Punycode: not NFC
      {"a\u1AEB\u1AE7", nullptr},                       // 17.0: xn--a-jblm, the marks reordered
      // New in 16.0: a combining mark (class 230), a non-spacing mark (class 220) and a
      // dual-joining letter.
      {"\U0001E5EEa", nullptr},
      {"\u05D0\U0001E5EE", "xn--4db4396v"},
      {"\U00010EC3\u200C\U00010EC3", "xn--0ug8315gba"},
      {"a\U0001E5EE\U0001E5EF", "xn--a-g56rca"},  // reordered: the same as "a\U0001E5EF\U0001E5EE"
  };
  for (const Case& c : cases) {
    auto result = parse(std::string("http://") + c.host + "/");
    if (!c.ascii) {
      EXPECT_FALSE(result.has_value()) << c.host << " gave " << (result ? href(*result) : "");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.host << ": " << result.error();
    EXPECT_EQ(hostname(*result), c.ascii) << c.host;
  }
}

}  // namespace
}  // namespace mirevo_web::url
