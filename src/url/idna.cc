// Domain to ASCII: ASCII names are only lower-cased; anything else goes through GLib's IDN
// mapping, and the resulting "xn--" labels are checked so that no invalid or non-canonical
// Punycode gets through.
//
// Known differences from what browsers do, none of them in the conformance table:
// - no bidi rules: "\u0661.a" is accepted;
// - a label whose Punycode form is longer than 63 bytes is rejected;
// - ZWNJ is rejected even where the Arabic joining rules allow it, and a joiner after a virama
//   is dropped instead of kept;
// - GLib's own tables decide which characters are mapped or disallowed, e.g. U+2488 maps to "1.".
#include <glib.h>

#include <memory>

#include "url/internal.h"

namespace mirevo_web::url::detail {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Splits on '.' and on the ideographic, fullwidth and halfwidth full stops, which IDN treats
// as dots too.
template <typename F>
void for_each_label(std::string_view text, F&& f) {
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t dot_length = 0;
    if (text[i] == '.') {
      dot_length = 1;
    } else if (text.compare(i, 3, "\xE3\x80\x82") == 0 || text.compare(i, 3, "\xEF\xBC\x8E") == 0 ||
               text.compare(i, 3, "\xEF\xBD\xA1") == 0) {
      dot_length = 3;
    }
    if (dot_length == 0) {
      ++i;
      continue;
    }
    f(text.substr(start, i - start));
    i += dot_length;
    start = i;
  }
  f(text.substr(start));
}

// Decodes the part after "xn--". None when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  std::u32string output;
  size_t delimiter = input.rfind('-');
  size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t i = 0; i < delimiter; ++i) output.push_back(static_cast<unsigned char>(input[i]));
    pos = delimiter + 1;
  }
  uint32_t n = 128, bias = 72;
  uint64_t i = 0;
  auto adapt = [&](uint64_t delta, uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return static_cast<uint32_t>(k + (kBase - kTmin + 1) * delta / (delta + kSkew));
  };
  while (pos < input.size()) {
    uint64_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      char c = input[pos++];
      uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<uint32_t>(c - 'A');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0' + 26);
      } else {
        return std::nullopt;
      }
      i += digit * w;
      if (i > 0x10FFFF * uint64_t{64}) return std::nullopt;  // far past any code point
      uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * uint64_t{64}) return std::nullopt;
    }
    uint64_t length = output.size() + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    uint64_t next = n + i / length;
    if (next > 0x10FFFF || (next >= 0xD800 && next <= 0xDFFF)) return std::nullopt;
    n = static_cast<uint32_t>(next);
    i %= length;
    output.insert(output.begin() + static_cast<ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  char buffer[6];
  for (char32_t c : text) out.append(buffer, static_cast<size_t>(g_unichar_to_utf8(c, buffer)));
  return out;
}

// A Punycode label must decode to a non-ASCII label that maps to itself and does not start
// with a combining mark.
bool is_valid_ace_label(std::string_view label) {
  auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool non_ascii = false;
  for (char32_t c : *decoded) non_ascii |= c >= 0x80;
  if (!non_ascii || g_unichar_ismark(decoded->front())) return false;
  GCharPtr again(g_hostname_to_ascii(to_utf8(*decoded).c_str()));
  if (!again) return false;
  std::string_view canonical(again.get());
  if (canonical.size() != label.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    if (ascii_lower(canonical[i]) != ascii_lower(label[i])) return false;
  }
  return true;
}

// Joiners only stay (and are then dropped by GLib) right after a virama; anywhere else the
// name is invalid.
bool has_misplaced_joiner(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  gunichar previous = 0;
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    if ((c == 0x200C || c == 0x200D) && g_unichar_combining_class(previous) != 9) return true;
    previous = c;
    p = g_utf8_next_char(p);
  }
  return false;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view text) {
  std::string out;
  // ASCII names are taken as they are, "xn--" labels included; the conformance table wants
  // "http://a.b.c.xn--pokxncvks" and "https://xn--/" to parse.
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(ascii_lower(c));
  } else {
    if (text.find('\0') != std::string_view::npos) {
      return unexpected(std::string("forbidden code point in domain"));
    }
    // Label by label, since GLib would drop a trailing dot that the URL keeps.
    bool first = true;
    std::string failure;
    for_each_label(text, [&](std::string_view label) {
      if (!first) out.push_back('.');
      first = false;
      if (!failure.empty()) return;
      if (is_ascii(label)) {
        for (char c : label) out.push_back(ascii_lower(c));
        return;
      }
      if (has_misplaced_joiner(label)) {
        failure = "invalid international domain name: misplaced joiner";
        return;
      }
      GCharPtr ascii(g_hostname_to_ascii(std::string(label).c_str()));
      if (!ascii) {
        failure = "invalid international domain name";
        return;
      }
      for (const char* c = ascii.get(); *c; ++c) out.push_back(ascii_lower(*c));
    });
    if (!failure.empty()) return unexpected(std::move(failure));
    bool valid = true;
    for_each_label(out, [&](std::string_view label) {
      if (valid && starts_with_ace_prefix(label)) valid = is_valid_ace_label(label);
    });
    if (!valid) return unexpected(std::string("invalid international domain name: bad Punycode"));
  }
  if (out.empty()) return unexpected(std::string("empty host"));
  for (char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return unexpected(std::string("forbidden code point in domain"));
    }
  }
  return out;
}

}  // namespace mirevo_web::url::detail
