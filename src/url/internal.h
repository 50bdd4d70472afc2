// Pieces shared by the parser, the host parser and the serialiser; not part of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace mirevo_web::url::detail {

// The percent-encode sets. All contain the C0 controls, DEL and non-ASCII; Userinfo contains
// Path, and Path and SpecialQuery both contain Query.
enum class EncodeSet : uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr int hex_value(int c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;  // only for hex digits
}

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c`, or "%XX" when it is in `set`. Bytes of multi-byte characters are always escaped,
// which is the same as escaping the UTF-8 of the whole code point.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set);

std::string percent_decode(std::string_view text);

bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

// Normalization forms D and C of scalar values, from the generated tables (unicode_table.h).
// O(n log n) at worst, for long runs of combining marks.
std::u32string to_nfd(std::u32string_view text);
std::u32string to_nfc(std::u32string_view text);

// `text` is valid UTF-8; the result is the ASCII domain (maybe IDN-encoded) or an error.
Result<std::string> domain_to_ascii(std::string_view text);

// Punycode of one label, without its "xn--". Both directions take O(n log n) time at any
// length; `steps`, when given, is raised by the work done, so that tests can bound it.
// Decoding fails on anything but basic code points before the last '-', a bad digit, a cut-off
// number, or a result outside the scalar values.
std::optional<std::u32string> punycode_decode(std::string_view digits, uint64_t* steps = nullptr);
std::string punycode_encode(std::u32string_view label, uint64_t* steps = nullptr);

// The host of a URL, from the text between the authority's '@' and its port or path.
Result<Host> parse_host(std::string_view input, bool not_special);

}  // namespace mirevo_web::url::detail
