// The Unicode character properties that hosts need, as compact data: canonical decomposition
// and composition for NFC, canonical combining class (virama is class 9), general category
// Mark, bidi class and joining type. All come from the same Unicode version as the IDNA mapping
// table (idna_table.h): Unicode 16.0.0. The definitions are generated at build time by
// tools/gen_unicode_tables.cc from data/ucd/ (see data/README.md).
//
// Per code point, two stages: the high bits choose a block of record numbers, the low bits the
// record. Hangul syllables decompose and compose by algorithm and have no record of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace mirevo_web::url::detail {

// UAX #9's classes by their short names.
enum class BidiClass : uint8_t {
  L,
  R,
  AL,
  EN,
  ES,
  ET,
  AN,
  CS,
  NSM,
  BN,
  B,
  S,
  WS,
  ON,
  LRE,
  LRO,
  RLE,
  RLO,
  PDF,
  LRI,
  RLI,
  FSI,
  PDI
};

enum class JoiningType : uint8_t { NonJoining, JoinCausing, Dual, Left, Right, Transparent };

struct CodePointProperties {
  uint16_t decomposition_offset;  // into kDecompositions
  uint8_t decomposition_length;   // of the full canonical decomposition; 0: none
  uint8_t combining_class;
  BidiClass bidi_class;
  JoiningType joining_type;
  bool is_mark;  // general category M
};

// A primary composite and the pair it composes from; sorted by first, then second.
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

inline constexpr unsigned kPropertyBlockBits = 7;
inline constexpr char32_t kLastCodePoint = 0x10FFFF;

extern const uint16_t kPropertyBlocks[];   // code point >> kPropertyBlockBits: block number
extern const uint16_t kPropertyRecords[];  // block number << kPropertyBlockBits | low bits
extern const CodePointProperties kProperties[];
extern const char32_t kDecompositions[];
extern const Composition kCompositions[];
extern const size_t kCompositionCount;

// Only scalar values reach here (the UTF-8 decoder and the Punycode decoder see to it); anything
// beyond U+10FFFF is a broken invariant.
inline const CodePointProperties& code_point_properties(char32_t c) {
  if (c > kLastCodePoint) std::abort();
  constexpr char32_t kLowBits = (char32_t{1} << kPropertyBlockBits) - 1;
  const size_t block = kPropertyBlocks[c >> kPropertyBlockBits];
  return kProperties[kPropertyRecords[(block << kPropertyBlockBits) | (c & kLowBits)]];
}

}  // namespace mirevo_web::url::detail
