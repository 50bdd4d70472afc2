// Random and mutated inputs: the parser must never crash, and whatever it accepts must read
// back as itself.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>

#include "base/testing.h"
#include "base/text.h"
#include "url/url.h"
#include "url_test_data.h"

namespace mirevo_web::url {
namespace {

using test::Random;

// Pieces that steer the parser into its interesting corners.
constexpr std::string_view kTokens[] = {
    ":",
    "/",
    "//",
    "\\",
    "?",
    "#",
    "@",
    ":@",
    "[",
    "]",
    "[::",
    "::",
    "%",
    "%2e",
    "%2E%2e",
    ".",
    "..",
    "%00",
    "%41",
    "%zz",
    "0x",
    "0",
    "1",
    "255",
    "4294967295",
    "99999",
    ".",
    "-",
    "+",
    " ",
    "\t",
    "\n",
    "|",
    "^",
    "C:",
    "c|",
    "file:",
    "http:",
    "https://",
    "sc:",
    "blob:",
    "ws:",
    "about:",
    "xn--",
    "XN--",
    "localhost",
    "127.0.0.1",
    "1.2.3",
    "\xC3\x9F",
    "\xE3\x80\x82",
    "\xEF\xBC\x8E",
    "\xE2\x80\x8D",
    "\xCC\x80",
    "\xEF\xBF\xBD",
    "\xFF",
    "\xC3",
    "\xF0\x9F\x92\xA9",
    "\x7F",
    "\x01",
    "'",
    "\"",
    "<",
    "{",
    "`",
    "=",
    ";",
    "&",
    "ñ",
    "\xD9\xA1",
    "%EF%BF%BD",
};

constexpr std::string_view kSeeds[] = {
    "http://user:pass@example.com:8080/a/b?c=d#e",
    "https://[::ffff:127.0.0.1]:443/",
    "file:///C:/dir/../file.txt",
    "sc://host/path?query#frag",
    "about:blank",
    "data:text/plain,hello world",
    "http://0x7f.1/",
    "blob:https://example.com/uuid",
    "http://b\xC3\xBC"
    "cher.de/",
    "//host/p",
    "../x/./y",
};

constexpr std::string_view kBases[] = {
    "http://example.org/foo/bar",
    "file:///C:/dir/file",
    "file://server/share/x",
    "sc://h/p/q",
    "sc:/p/q",
    "about:blank",
    "https://[::1]:8443/a?b#c",
};

std::string random_bytes(Random& random) {
  std::string out(random.below(24), '\0');
  for (char& c : out) c = static_cast<char>(random.below(256));
  return out;
}

std::string random_tokens(Random& random) {
  std::string out;
  for (size_t n = random.below(12) + 1; n > 0; --n) {
    if (random.below(4) == 0) {
      out.push_back(static_cast<char>('a' + random.below(26)));
    } else {
      out += random.pick(kTokens);
    }
  }
  return out;
}

std::string mutate(std::string text, Random& random) {
  for (size_t n = random.below(4) + 1; n > 0; --n) {
    size_t at = random.below(text.size() + 1);
    switch (random.below(5)) {
      case 0:
        text.insert(at, random.pick(kTokens));
        break;
      case 1:
        if (at < text.size()) text.erase(at, random.below(4) + 1);
        break;
      case 2:
        if (at < text.size()) text[at] = static_cast<char>(random.below(256));
        break;
      case 3:
        text.insert(at, text.substr(random.below(text.size() + 1), random.below(8)));
        break;
      default:
        text.insert(at, 1, static_cast<char>(random.below(128)));
        break;
    }
  }
  return text;
}

// Exercises every reader and checks that the serialisation is a fixed point.
void check_round_trip(const Url& url, const std::string& input, const char* base) {
  std::string serialised = href(url);
  (void)origin_text(url);
  (void)host_kind(url);
  (void)host_text(url);
  (void)search(url);
  (void)hash(url);
  auto again = parse(serialised);
  ASSERT_TRUE(again.has_value()) << "input \"" << test::printable(input) << "\" base \"" << base
                                 << "\" gave \"" << test::printable(serialised)
                                 << "\", which fails: " << again.error();
  ASSERT_EQ(href(*again), serialised)
      << "input \"" << test::printable(input) << "\" base \"" << base << "\"";
}

TEST(url_robustness, RandomAndMutatedInputs) {
  std::string error;
  std::vector<std::string> corpus;
  for (auto& c : test::load_conformance(error)) corpus.push_back(std::move(c.input));
  for (std::string_view seed : kSeeds) corpus.emplace_back(seed);

  std::vector<Url> bases;
  for (std::string_view text : kBases) bases.push_back(*parse(text));

  Random random{0x5EED0F0A11u};
  constexpr size_t kInputs = 200000;
  size_t accepted = 0;
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kInputs; ++i) {
    std::string input;
    switch (i % 4) {
      case 0:
        input = random_bytes(random);
        break;
      case 1:
        input = random_tokens(random);
        break;
      default:
        input = mutate(corpus[random.below(corpus.size())], random);
        break;
    }
    if (auto url = parse(input)) {
      ++accepted;
      check_round_trip(*url, input, "(none)");
      if (HasFatalFailure()) return;
    }
    size_t b = random.below(std::size(kBases));
    if (auto url = parse(input, &bases[b])) {
      check_round_trip(*url, input, kBases[b].data());
      if (HasFatalFailure()) return;
    }
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu inputs, %zu parsed without a base, %.1f s\n", kInputs, accepted, seconds);
  if (!error.empty()) std::printf("mutated built-in seeds only: %s\n", error.c_str());
}

// Pieces of hosts that reach each check of domain to ASCII: dots and what maps to them,
// right-to-left letters and numbers, marks, viramas and joiners, ignored, deviation, mapped and
// disallowed code points, Punycode prefixes and digits, and forbidden ASCII; and for
// normalisation, marks of several classes, pairs that compose (Hangul jamo too), an excluded
// composite and one that decomposes to two marks.
constexpr std::string_view kHostTokens[] = {
    ".",          "\u3002",     "\uFF0E",     "\u2488",      "\u2025", "\u05D0",    "\u0627",
    "\u0628",     "\u0661",     "\u06F1",     "1",           "-",      "\u0300",    "\u05B0",
    "\u094D",     "\u0915",     "\u200C",     "\u200D",      "\u00AD", "\u3164",    "\u115F",
    "\u2060",     "\u00DF",     "\u03C2",     "\u03A3",      "\u1E9E", "A",         "\uFF21",
    "\u0338",     "=",          "<",          "%",           "%41",    "%E2%80%8D", "%FF",
    "\uFFFD",     "\U0001F4A9", "\U000E0001", "\U0003E8AC",  "xn--",   "XN--",      "xn--zca",
    "xn--a",      "xn--ssa73l", "xn--1ug",    "99999999999", ":",      "@",         "[",
    "\u0301",     "\u0316",     "\u0344",     "\u0958",      "\u1100", "\u1161",    "\u11A8",
    "\U00016D67", "\U0001E5EE", "\U0001E5EF",
};

std::string random_host(Random& random) {
  std::string host;
  for (size_t n = random.below(10) + 1; n > 0; --n) {
    switch (random.below(6)) {
      case 0:
        host.push_back(static_cast<char>('a' + random.below(26)));
        break;
      case 1: {
        // Any scalar value.
        char32_t c;
        do {
          c = static_cast<char32_t>(random.below(0x110000));
        } while (c >= 0xD800 && c <= 0xDFFF);
        append_utf8(host, c);
        break;
      }
      case 2:
        for (size_t k = random.below(12); k > 0; --k) {
          host.push_back("abcdefghijklmnopqrstuvwxyz0123456789-"[random.below(37)]);
        }
        break;
      default:
        host += random.pick(kHostTokens);
        break;
    }
  }
  return host;
}

// Only a domain that is not all ASCII once percent-decoded; an ASCII one is only lower-cased.
// Unknown (false) when a delimiter may have cut the host short.
bool takes_the_full_check(std::string_view host) {
  if (host.find_first_of("/?#@:[\\") != std::string_view::npos) return false;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < host.size(); ++i) {
    if (static_cast<unsigned char>(host[i]) >= 0x80) return true;
    if (host[i] == '%' && i + 2 < host.size() && hex(host[i + 1]) && hex(host[i + 2]) &&
        std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Whatever the full check emits, it accepts again unchanged: a trailing soft hyphen, which is
// ignored, sends an accepted domain back through it.
TEST(url_robustness, RandomAndAdversarialHosts) {
  Random random{0x1D4A5EEDu};
  constexpr size_t kHosts = 40000;
  size_t accepted = 0, rechecked = 0;
  for (size_t i = 0; i < kHosts; ++i) {
    const std::string host = random_host(random);
    const std::string input = "https://" + host + "/x";
    auto url = parse(input);
    if (!url) continue;
    ++accepted;
    check_round_trip(*url, input, "(none)");
    if (HasFatalFailure()) return;
    if (host_kind(*url) != HostKind::Domain || !takes_the_full_check(host)) continue;
    ++rechecked;
    const std::string again = "https://" + hostname(*url) + "\u00AD/x";
    auto reparsed = parse(again);
    ASSERT_TRUE(reparsed.has_value())
        << "host \"" << test::printable(host) << "\" gave \"" << hostname(*url)
        << "\", which the full check refuses: " << reparsed.error();
    ASSERT_EQ(hostname(*reparsed), hostname(*url)) << "host \"" << test::printable(host) << "\"";
  }
  std::printf("%zu hosts, %zu accepted, %zu of them checked again\n", kHosts, accepted, rechecked);
}

}  // namespace
}  // namespace mirevo_web::url
