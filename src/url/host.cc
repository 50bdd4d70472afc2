/*
 * Turns a URL's host text into a Host and back. parse_host sends bracketed input to the IPv6
 * parser and non-special input to the opaque path, where forbidden code points are rejected and
 * the rest is percent-encoded. Any other input is percent-decoded, converted through
 * domain_to_ascii, then read as IPv4 when its last label is a number, and kept as a domain
 * otherwise. host_serialized writes addresses back in dotted or compressed colon form.
 */
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "url/internal.h"

namespace mirevo_web::url::detail {
namespace {

// Always yields at least one part, and empty parts mark adjacent, leading or trailing dots:
// "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numbers above this are failures anyway; saturating keeps huge inputs from overflowing.
constexpr uint64_t kSaturated = uint64_t{1} << 33;

// One dotted part: decimal, "0x" hex or leading-zero octal. None when it is not a number.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // A lone "0" stays decimal, "010" is octal 8, and "0x" alone leaves an empty digit string that
  // yields 0.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // 2^33 is above every valid part (the largest is 2^32 - 1), so saturation only turns long
    // inputs into a range failure.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// True when the host must be read as an IPv4 address: its last label is a number.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_dots(text);
  // One trailing dot is ignored, as in "1.2.3.4.". Empty text, or a trailing empty label after
  // another empty one, is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Plain decimal labels pass at once, while forms such as "0x1f" or "017" go through the full
  // number rule.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  // Drops one trailing dot, matching ends_in_a_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return unexpected(std::string("invalid IPv4 address: too many parts"));
  std::vector<uint64_t> numbers;
  numbers.reserve(parts.size());
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return unexpected(std::string("invalid IPv4 address: part out of range"));
  }
  uint64_t last = numbers.back();
  // The last part fills every byte the earlier parts left: with two parts it must be below 2^24,
  // with four below 2^8. "1.65535" gives 1.0.255.255.
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) {
    return unexpected(std::string("invalid IPv4 address: part out of range"));
  }
  uint64_t address = last;
  // Earlier parts take bytes from the top down: part 0 shifts by 24, part 1 by 16.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view text) {
  auto fail = [] { return unexpected(std::string("invalid IPv6 address")); };
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t at = 0;
  auto c = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; };
  // A leading colon is only valid as "::". `compress` records the piece index where the zeros go.
  if (c() == ':') {
    if (at + 1 >= text.size() || text[at + 1] != ':') return fail();
    at += 2;
    compress = ++piece;
  }
  while (c() != -1) {
    if (piece == 8) return fail();
    // A colon here follows a piece's own separator, so it forms a second "::", which fails.
    if (c() == ':') {
      if (compress) return fail();
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits make one piece. A fifth digit falls through to the failure branch
    // below.
    while (length < 4 && is_ascii_hex(c())) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(c()));
      ++at;
      ++length;
    }
    // An embedded IPv4 tail rewinds the digits just read. It needs room for two pieces and four
    // decimal numbers, each pair packed into one 16-bit piece.
    if (c() == '.') {
      if (length == 0) return fail();
      at -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (c() != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(c())) return fail();
        while (is_ascii_digit(c())) {
          int number = c() - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();  // no leading zeros
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++at;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (c() == ':') {
      ++at;
      // A trailing single colon, as in "1:2:", fails.
      if (c() == -1) return fail();
    } else if (c() != -1) {
      return fail();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end of the array. "1::2" has compress 1 and piece
    // 2, and the single swap puts the 2 in slot 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return fail();
  }
  return address;
}

Result<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return unexpected(std::string("forbidden code point in host"));
    }
  }
  // Forbidden code points are checked before the empty case, which then gives an Empty host.
  if (input.empty()) return Host{Host::Kind::Empty};
  Host host{Host::Kind::Opaque};
  append_encoded(host.text, input, EncodeSet::C0Control);
  return host;
}

void append_ipv6(std::string& out, const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  char piece[8];
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At index 0 the run needs both colons. Elsewhere the previous piece already wrote one, so
      // [1,0,0,0,0,0,0,2] gives "1::2".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    // Lower-case hex without leading zeros: 0x00ab prints "ab".
    std::snprintf(piece, sizeof piece, "%x", address[i]);
    out += piece;
    if (i != 7) out.push_back(':');
  }
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // The size check keeps "[" from passing as both the opening and the closing bracket.
    if (input.back() != ']' || input.size() < 2) {
      return unexpected(std::string("invalid IPv6 address: missing ']'"));
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return unexpected(std::move(address).error());
    Host host{Host::Kind::Ipv6};
    host.ipv6 = *address;
    return host;
  }
  if (not_special) return parse_opaque_host(input);
  std::string decoded = percent_decode(input);
  // Invalid UTF-8 left by percent-decoding is replaced lossily before domain conversion rather
  // than rejected.
  if (!is_valid_utf8(decoded)) decoded = utf8_lossy(decoded);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return unexpected(std::move(ascii).error());
  // A host such as "example.123" ends in a number, so it must parse as IPv4 and fails instead of
  // becoming a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return unexpected(std::move(address).error());
    Host host{Host::Kind::Ipv4};
    host.ipv4 = *address;
    return host;
  }
  Host host{Host::Kind::Domain};
  host.text = std::move(*ascii);
  return host;
}

}  // namespace mirevo_web::url::detail

namespace mirevo_web::url {

std::string host_serialized(const Host& host) {
  switch (host.kind) {
    case Host::Kind::Ipv4: {
      char text[16];
      // The address is stored with its first octet in the top byte.
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", host.ipv4 >> 24, (host.ipv4 >> 16) & 0xFF,
                    (host.ipv4 >> 8) & 0xFF, host.ipv4 & 0xFF);
      return text;
    }
    case Host::Kind::Ipv6: {
      std::string out = "[";
      detail::append_ipv6(out, host.ipv6);
      out.push_back(']');
      return out;
    }
    case Host::Kind::Domain:
    case Host::Kind::Opaque:
      return host.text;
    // An Empty host serializes as the empty string returned below.
    case Host::Kind::Empty:
      break;
  }
  return {};
}

}  // namespace mirevo_web::url
