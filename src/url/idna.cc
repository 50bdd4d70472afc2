// Domain to ASCII as the URL Standard has it: an all-ASCII domain is only lower-cased; any other
// goes through UTS #46 ToASCII with CheckHyphens off, CheckBidi and CheckJoiners on, STD3 rules
// off, nontransitional processing, no DNS length check and no tolerance for bad Punycode.
//
// The mapping (idna_table.h) and every other property, normalisation included
// (unicode_table.h), come from one Unicode version: a code point that the mapping lets into a
// label is known to every later step (the generator checks), and all others are refused.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "url/idna_table.h"
#include "url/internal.h"
#include "url/unicode_table.h"

namespace mirevo_web::url::detail {
namespace {

constexpr std::u32string_view kAcePrefix = U"xn--";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

const IdnaRange& idna_range(char32_t c) {
  const IdnaRange* end = kIdnaRanges + kIdnaRangeCount;
  const IdnaRange* after =
      std::upper_bound(kIdnaRanges, end, c,
                       [](char32_t value, const IdnaRange& range) { return value < range.first; });
  return *(after - 1);  // the first range starts at U+0000
}

// Every code point replaced as the table says: mapped ones by their mapping, ignored ones by
// nothing. Disallowed ones stay, for the label checks to refuse after normalisation.
std::u32string map_code_points(std::u32string_view input) {
  std::u32string out;
  out.reserve(input.size());
  for (char32_t c : input) {
    const IdnaRange& range = idna_range(c);
    switch (range.status) {
      case IdnaStatus::Mapped:
        out.append(kIdnaMappings + range.mapping_offset, range.mapping_length);
        break;
      case IdnaStatus::Ignored:
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

bool is_nfc(std::u32string_view text) { return to_nfc(text) == text; }

bool is_mark(char32_t c) { return code_point_properties(c).is_mark; }

BidiClass bidi_class(char32_t c) { return code_point_properties(c).bidi_class; }

JoiningType joining_type(char32_t c) { return code_point_properties(c).joining_type; }

bool after_virama(std::u32string_view label, size_t at) {
  constexpr uint8_t kVirama = 9;
  return at > 0 && code_point_properties(label[at - 1]).combining_class == kVirama;
}

// ZWNJ: after a virama, or between a left- or dual-joining and a right- or dual-joining
// character with only transparent ones in between. ZWJ: after a virama only.
bool joiners_allowed(std::u32string_view label) {
  for (size_t at = 0; at < label.size(); ++at) {
    const char32_t c = label[at];
    if (c != 0x200C && c != 0x200D) continue;
    if (after_virama(label, at)) continue;
    if (c == 0x200D) return false;
    size_t before = at;
    while (before > 0 && joining_type(label[before - 1]) == JoiningType::Transparent) --before;
    const bool joins_left = before > 0 && (joining_type(label[before - 1]) == JoiningType::Left ||
                                           joining_type(label[before - 1]) == JoiningType::Dual);
    size_t after = at + 1;
    while (after < label.size() && joining_type(label[after]) == JoiningType::Transparent) ++after;
    const bool joins_right =
        after < label.size() && (joining_type(label[after]) == JoiningType::Right ||
                                 joining_type(label[after]) == JoiningType::Dual);
    if (!joins_left || !joins_right) return false;
  }
  return true;
}

bool is_rtl_or_arabic_number(char32_t c) {
  const BidiClass d = bidi_class(c);
  return d == BidiClass::R || d == BidiClass::AL || d == BidiClass::AN;
}

// The six conditions of RFC 5893 section 2, for one label of a domain with right-to-left text.
bool satisfies_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;
  const BidiClass first = bidi_class(label.front());
  const bool rtl = first == BidiClass::R || first == BidiClass::AL;
  if (!rtl && first != BidiClass::L) return false;
  bool european_number = false, arabic_number = false;
  for (char32_t c : label) {
    switch (bidi_class(c)) {
      case BidiClass::EN:
        european_number = true;
        break;
      case BidiClass::AN:
        if (!rtl) return false;
        arabic_number = true;
        break;
      case BidiClass::R:
      case BidiClass::AL:
        if (!rtl) return false;
        break;
      case BidiClass::L:
        if (rtl) return false;
        break;
      case BidiClass::ES:
      case BidiClass::CS:
      case BidiClass::ET:
      case BidiClass::ON:
      case BidiClass::BN:
      case BidiClass::NSM:
        break;
      default:
        return false;
    }
  }
  if (rtl && european_number && arabic_number) return false;
  size_t end = label.size();
  while (end > 0 && bidi_class(label[end - 1]) == BidiClass::NSM) --end;
  if (end == 0) return false;
  const BidiClass last = bidi_class(label[end - 1]);
  if (rtl) {
    return last == BidiClass::R || last == BidiClass::AL || last == BidiClass::EN ||
           last == BidiClass::AN;
  }
  return last == BidiClass::L || last == BidiClass::EN;
}

std::string code_point_text(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// What is wrong with one label by the validity criteria, or nothing. The bidi rule is
// checked apart, since whether it applies depends on the whole domain.
std::optional<std::string> label_fault(std::u32string_view label, bool was_punycode) {
  if (was_punycode && !is_nfc(label)) return "label not in normalization form C";
  if (label.starts_with(kAcePrefix)) return "label begins with \"xn--\"";
  if (!label.empty() && is_mark(label.front())) return "label begins with a combining mark";
  for (char32_t c : label) {
    // A label never holds '.': a decoded one has only non-ASCII code points besides its basic
    // part, which has none.
    const IdnaStatus status = idna_range(c).status;
    if (status != IdnaStatus::Valid && status != IdnaStatus::Deviation) {
      return "disallowed code point " + code_point_text(c);
    }
  }
  if (!joiners_allowed(label)) return "misplaced joiner";
  return std::nullopt;
}

Result<std::string> international_domain_to_ascii(std::string_view text) {
  auto fail = [](std::string_view why) {
    return unexpected("invalid international domain name: " + std::string(why));
  };
  const std::u32string normalized = to_nfc(map_code_points(utf8_to_code_points(text)));

  std::vector<std::u32string> labels;
  std::u32string_view rest = normalized;
  while (true) {
    const size_t dot = rest.find(U'.');
    labels.emplace_back(rest.substr(0, dot));
    if (dot == std::u32string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }

  bool has_rtl = false;
  for (std::u32string& label : labels) {
    bool was_punycode = false;
    if (label.starts_with(kAcePrefix)) {
      if (!is_ascii(label)) return fail("non-ASCII Punycode label");
      std::string digits(label.begin() + kAcePrefix.size(), label.end());
      auto decoded = punycode_decode(digits);
      if (!decoded) return fail("bad Punycode");
      if (decoded->empty() || is_ascii(*decoded)) return fail("Punycode label with no Unicode");
      label = std::move(*decoded);
      was_punycode = true;
    }
    if (auto fault = label_fault(label, was_punycode)) return fail(*fault);
    has_rtl = has_rtl || std::any_of(label.begin(), label.end(), is_rtl_or_arabic_number);
  }
  if (has_rtl && !std::all_of(labels.begin(), labels.end(), [](const std::u32string& label) {
        return satisfies_bidi_rule(label);
      })) {
    return fail("label breaks the bidi rule");
  }

  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back('.');
    if (is_ascii(labels[i])) {
      for (char32_t c : labels[i]) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      out += punycode_encode(labels[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view text) {
  std::string out;
  // ASCII names are taken as they are, "xn--" labels included; the conformance data wants
  // "http://a.b.c.xn--pokxncvks" and "https://xn--/" to parse.
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(ascii_lower(c));
  } else {
    auto ascii = international_domain_to_ascii(text);
    if (!ascii) return unexpected(std::move(ascii).error());
    out = std::move(*ascii);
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
