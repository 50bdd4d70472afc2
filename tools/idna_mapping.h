// Reads Unicode's IDNA mapping table (UTS #46) in its JSON form, for the build-time generators:
// an array of [code point or [first, last], status, mapping?] with the statuses 1 mapped,
// 2 valid, 3 disallowed, 6 deviation and 7 ignored. Any other shape is an error, so a newer
// table with a new status cannot slip through unread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace mirevo_web::codegen {

inline constexpr char32_t kLastCodePoint = 0x10FFFF;

struct IdnaMappingRange {
  char32_t first = 0;
  char32_t last = 0;
  char status = 'V';  // V valid, M mapped, D deviation, I ignored, X disallowed
  std::u32string mapping;
};

namespace idna_mapping_detail {

using Json = nlohmann::json;

inline Result<char> status_letter(const Json& status) {
  if (!status.is_number_unsigned()) {
    return unexpected(std::string("status is not a number"));
  }
  switch (status.get<unsigned>()) {
    case 1:
      return 'M';
    case 2:
      return 'V';
    case 3:
      return 'X';
    case 6:
      return 'D';
    case 7:
      return 'I';
    default:
      return unexpected("unknown status " + status.dump());
  }
}

inline Result<IdnaMappingRange> read_entry(const Json& entry) {
  if (!entry.is_array() || entry.size() < 2 || entry.size() > 3) {
    return unexpected("not an entry: " + entry.dump());
  }
  IdnaMappingRange range;
  const Json& points = entry[0];
  if (points.is_number_unsigned()) {
    range.first = range.last = points.get<char32_t>();
  } else if (points.is_array() && points.size() == 2 && points[0].is_number_unsigned() &&
             points[1].is_number_unsigned()) {
    range.first = points[0].get<char32_t>();
    range.last = points[1].get<char32_t>();
  } else {
    return unexpected("not a code point range: " + entry.dump());
  }
  if (range.first > range.last || range.last > kLastCodePoint) {
    return unexpected("bad code point range: " + entry.dump());
  }
  auto status = status_letter(entry[1]);
  if (!status) return unexpected(status.error() + " in " + entry.dump());
  range.status = *status;
  if (range.status == 'M') {
    if (entry.size() != 3 || !entry[2].is_string()) {
      return unexpected("mapped entry without a mapping: " + entry.dump());
    }
    range.mapping = utf8_to_code_points(entry[2].get<std::string>());
    if (range.mapping.empty() || range.mapping.size() > 0xFF) {
      return unexpected("mapping of unusable length: " + entry.dump());
    }
  }
  return range;
}

}  // namespace idna_mapping_detail

// Ranges in order, gap-free from U+0000 to U+10FFFF, neighbours with the same meaning merged.
inline Result<std::vector<IdnaMappingRange>> read_idna_mapping(const nlohmann::json& table) {
  if (!table.is_array()) return unexpected(std::string("the table is not an array"));
  std::vector<IdnaMappingRange> ranges;
  char32_t next = 0;
  for (const nlohmann::json& entry : table) {
    auto range = idna_mapping_detail::read_entry(entry);
    if (!range) return unexpected(range.error());
    if (range->first != next) return unexpected("gap or overlap at " + entry.dump());
    next = range->last + 1;
    if (!ranges.empty() && ranges.back().status == range->status &&
        ranges.back().mapping == range->mapping) {
      ranges.back().last = range->last;
    } else {
      ranges.push_back(std::move(*range));
    }
  }
  if (next != kLastCodePoint + 1)
    return unexpected(std::string("the table stops short of U+10FFFF"));
  return ranges;
}

}  // namespace mirevo_web::codegen
