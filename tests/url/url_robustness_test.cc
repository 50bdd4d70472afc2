// Random and mutated inputs: the parser must never crash, and whatever it accepts must read
// back as itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "url/url.h"
#include "url_test_data.h"

namespace mirevo_web::url {
namespace {

// splitmix64: small, fast and the same everywhere, so a failure can be replayed.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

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

}  // namespace
}  // namespace mirevo_web::url
