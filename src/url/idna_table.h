// Unicode's IDNA mapping table (UTS #46) as compact data: sorted ranges of code points that
// cover U+0000 to U+10FFFF, each with one status and, when mapped, one replacement in a shared
// pool. The definitions are generated at build time by tools/gen_idna_table.cc from
// data/idna_mapping_table.json (Unicode 16.0.0, as data/ucd/; see data/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirevo_web::url::detail {

// Deviation characters keep no mapping: only nontransitional processing is done, where they
// are valid.
enum class IdnaStatus : uint8_t { Valid, Mapped, Deviation, Ignored, Disallowed };

struct IdnaRange {
  char32_t first;           // the range runs to the next range's first code point
  uint16_t mapping_offset;  // into kIdnaMappings, for Mapped
  uint8_t mapping_length;
  IdnaStatus status;
};

extern const IdnaRange kIdnaRanges[];
extern const size_t kIdnaRangeCount;
extern const char32_t kIdnaMappings[];

}  // namespace mirevo_web::url::detail
