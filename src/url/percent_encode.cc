/*
 * Builds, at compile time, a table with one bit per encode set for each ASCII byte, which
 * in_encode_set reads to decide whether a byte must be percent-encoded; bytes 0x80 and up are in
 * every set. percent_decode turns valid "%XX" triples back into bytes, and two predicates pick out
 * the code points a host or a domain may not contain.
 */
#include <array>

#include "url/internal.h"

namespace mirevo_web::url::detail {
namespace {

// One bit per set for every ASCII byte; non-ASCII bytes are in every set.
constexpr std::array<uint8_t, 128> make_table() {
  std::array<uint8_t, 128> table{};
  auto add = [&](std::string_view chars, uint8_t bits) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  auto bit = [](EncodeSet s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); };
  const uint8_t c0 = 0x3F;  // all six sets
  // C0 controls and DEL are in every set.
  for (int c = 0; c < 0x20; ++c) table[c] = c0;
  table[0x7F] = c0;
  // Each later add targets fewer sets, so every set holds all the bytes of the sets below it plus
  // its own; '#' reaches Query and up but not Fragment.
  uint8_t fragment_up = bit(EncodeSet::Fragment) | bit(EncodeSet::Query) |
                        bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) |
                        bit(EncodeSet::Userinfo);
  add(" \"<>", fragment_up);
  add("`", bit(EncodeSet::Fragment) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo));
  uint8_t query_up = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) |
                     bit(EncodeSet::Userinfo);
  add("#", query_up);
  add("'", bit(EncodeSet::SpecialQuery));
  add("?^{}", bit(EncodeSet::Path) | bit(EncodeSet::Userinfo));
  add("/:;=@[\\]|", bit(EncodeSet::Userinfo));
  return table;
}

constexpr std::array<uint8_t, 128> kTable = make_table();
static_assert(static_cast<unsigned>(EncodeSet::Userinfo) < 8, "one bit per set");

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c >= 0x80) return true;
  // Shifts the byte's bits down by the set's index and keeps the lowest; for '#' and Fragment the
  // bit is 0, so '#' stays literal in a fragment.
  return (kTable[c] >> static_cast<unsigned>(set)) & 1u;
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as is, so "%zz" and a trailing "%4" come out
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'; i += 2 then skips both digits.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // A domain also rejects the C0 controls, '%' and DEL on top of the host's list.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

}  // namespace mirevo_web::url::detail
