// Canonical decomposition and composition (UAX #15) over the generated tables: decompose every
// code point fully, put each run of non-starters in order with a stable sort by combining
// class, then compose in one pass. Each step is linear but the sort, which is O(n log n) in the
// length of a run, so no input of marks can make it quadratic.
#include <algorithm>
#include <vector>

#include "url/internal.h"
#include "url/unicode_table.h"

namespace mirevo_web::url::detail {
namespace {

// Hangul syllables, by the algorithm of the Unicode Standard, section 3.12.
constexpr char32_t kSyllableBase = 0xAC00, kLeadBase = 0x1100, kVowelBase = 0x1161,
                   kTrailBase = 0x11A7;
constexpr char32_t kLeadCount = 19, kVowelCount = 21, kTrailCount = 28;
constexpr char32_t kSyllableCount = kLeadCount * kVowelCount * kTrailCount;

struct Classed {
  char32_t c;
  uint8_t combining_class;
};

void append_decomposition(std::vector<Classed>& out, char32_t c) {
  if (c - kSyllableBase < kSyllableCount) {
    const char32_t index = c - kSyllableBase;
    out.push_back({kLeadBase + index / (kVowelCount * kTrailCount), 0});
    out.push_back({kVowelBase + index % (kVowelCount * kTrailCount) / kTrailCount, 0});
    if (index % kTrailCount != 0) out.push_back({kTrailBase + index % kTrailCount, 0});
    return;
  }
  const CodePointProperties& properties = code_point_properties(c);
  if (properties.decomposition_length == 0) {
    out.push_back({c, properties.combining_class});
    return;
  }
  const char32_t* parts = kDecompositions + properties.decomposition_offset;
  for (size_t i = 0; i < properties.decomposition_length; ++i) {
    out.push_back({parts[i], code_point_properties(parts[i]).combining_class});
  }
}

// Full canonical decomposition in canonical order.
std::vector<Classed> decompose(std::u32string_view text) {
  std::vector<Classed> out;
  out.reserve(text.size());
  for (char32_t c : text) append_decomposition(out, c);
  auto by_class = [](const Classed& a, const Classed& b) {
    return a.combining_class < b.combining_class;
  };
  for (auto run = out.begin(); run != out.end();) {
    if (run->combining_class == 0) {
      ++run;
      continue;
    }
    auto end =
        std::find_if(run, out.end(), [](const Classed& x) { return x.combining_class == 0; });
    if (end - run > 1) std::stable_sort(run, end, by_class);
    run = end;
  }
  return out;
}

std::optional<char32_t> primary_composite(char32_t first, char32_t second) {
  if (first - kLeadBase < kLeadCount && second - kVowelBase < kVowelCount) {
    return kSyllableBase +
           ((first - kLeadBase) * kVowelCount + (second - kVowelBase)) * kTrailCount;
  }
  if (first - kSyllableBase < kSyllableCount && (first - kSyllableBase) % kTrailCount == 0 &&
      second - kTrailBase - 1 < kTrailCount - 1) {
    return first + (second - kTrailBase);
  }
  const Composition* end = kCompositions + kCompositionCount;
  const Composition* found = std::lower_bound(
      kCompositions, end, std::pair{first, second},
      [](const Composition& entry, const std::pair<char32_t, char32_t>& pair) {
        return entry.first != pair.first ? entry.first < pair.first : entry.second < pair.second;
      });
  if (found != end && found->first == first && found->second == second) return found->composite;
  return std::nullopt;
}

}  // namespace

std::u32string to_nfd(std::u32string_view text) {
  std::u32string out;
  for (const Classed& x : decompose(text)) out.push_back(x.c);
  return out;
}

std::u32string to_nfc(std::u32string_view text) {
  const std::vector<Classed> decomposed = decompose(text);
  std::u32string out;
  out.reserve(decomposed.size());
  // The last starter, and the class of the last code point kept after it. The marks between
  // are in canonical order, so the last one has the highest class: a mark of a class no higher
  // is blocked from the starter.
  size_t starter = std::u32string::npos;
  uint8_t last_class = 0;
  for (const Classed& x : decomposed) {
    if (starter != std::u32string::npos) {
      const bool adjacent = starter + 1 == out.size();
      if (adjacent || last_class < x.combining_class) {
        if (auto composite = primary_composite(out[starter], x.c)) {
          out[starter] = *composite;
          continue;
        }
      }
    }
    if (x.combining_class == 0) starter = out.size();
    last_class = x.combining_class;
    out.push_back(x.c);
  }
  return out;
}

}  // namespace mirevo_web::url::detail
