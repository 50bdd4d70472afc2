// Build step: turns the Unicode Character Database files that hosts need, in their JSON form,
// into the compact C++ tables that src/url/unicode_table.h declares: canonical decomposition and
// composition, canonical combining class, general category Mark, bidi class and joining type.
//   gen_unicode_tables <ucd dir> <idna_mapping_table.json> <output.cc>
// The mapping table is read only to prove that it and the UCD are of one Unicode version: every
// code point that it lets into a label must be assigned here. A newer table beside an older
// UCD, or files of two versions, stop the build.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "codegen.h"
#include "idna_mapping.h"

using mirevo_web::Result;
using mirevo_web::Status;
using mirevo_web::unexpected;
using mirevo_web::codegen::kLastCodePoint;
using Json = nlohmann::json;

namespace {

constexpr size_t kCodePoints = kLastCodePoint + 1;
constexpr unsigned kBlockBits = 7;  // as kPropertyBlockBits in unicode_table.h
constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;

// The UCD's short names, in the order of the enumerators in unicode_table.h.
constexpr std::array<std::string_view, 23> kBidiClasses = {
    "L",  "R",  "AL",  "EN",  "ES",  "ET",  "AN",  "CS",  "NSM", "BN",  "B",  "S",
    "WS", "ON", "LRE", "LRO", "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"};
constexpr std::array<std::string_view, 6> kJoiningTypes = {"U", "C", "D", "L", "R", "T"};
constexpr std::array<std::string_view, 6> kJoiningTypeNames = {
    "NonJoining", "JoinCausing", "Dual", "Left", "Right", "Transparent"};

struct CodePoint {
  bool assigned = false;
  bool is_mark = false;
  uint8_t combining_class = 0;
  // Unassigned code points keep these defaults: the mapping table disallows them all (checked
  // below), so no label that reaches the bidi or joiner rules holds one.
  uint8_t bidi_class = 0;    // index into kBidiClasses
  uint8_t joining_type = 0;  // index into kJoiningTypes
  std::optional<uint8_t> bidi_in_unicode_data;
  std::u32string decomposition;  // canonical, one level, as UnicodeData gives it
};

std::string hex(char32_t c) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(c));
  return text;
}

Result<char32_t> code_point(const Json& value) {
  if (!value.is_string()) return unexpected("not a code point: " + value.dump());
  const std::string text = value.get<std::string>();
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    return unexpected("not a code point: " + value.dump());
  }
  const auto c = static_cast<char32_t>(std::stoul(text, nullptr, 16));
  if (c > kLastCodePoint) return unexpected("beyond U+10FFFF: " + value.dump());
  return c;
}

Result<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    auto c = code_point(Json(std::string(text.substr(at, end - at))));
    if (!c) return unexpected(c.error());
    out.push_back(*c);
    at = end + 1;
  }
  return out;
}

// ["0041"] or ["0041", "005A"].
Result<std::pair<char32_t, char32_t>> code_point_range(const Json& range) {
  if (!range.is_array() || range.empty() || range.size() > 2) {
    return unexpected("not a range: " + range.dump());
  }
  auto first = code_point(range[0]);
  if (!first) return unexpected(first.error());
  auto last = range.size() == 2 ? code_point(range[1]) : first;
  if (!last) return unexpected(last.error());
  if (*last < *first) return unexpected("backward range: " + range.dump());
  return std::pair{*first, *last};
}

template <size_t N>
std::optional<uint8_t> index_of(const std::array<std::string_view, N>& names,
                                std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

Result<Json> read_json(const std::filesystem::path& path, const char* member) {
  auto text = mirevo_web::codegen::read_file(path);
  if (!text) return unexpected(text.error());
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded()) return unexpected(path.string() + " is not JSON");
  if (!member) return json;
  if (!json.is_object() || !json.contains(member) || !json[member].is_array()) {
    return unexpected(path.string() + " has no array \"" + member + "\"");
  }
  return std::move(json[member]);
}

// One entry: its fields are strings when present.
std::string field(const Json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status read_unicode_data(const Json& entries, std::vector<CodePoint>& table) {
  constexpr char32_t kNoRange = kCodePoints;
  char32_t range_start = kNoRange;
  for (const Json& entry : entries) {
    if (!entry.is_object()) return unexpected("UnicodeData: not an entry: " + entry.dump());
    auto c = code_point(entry.value("codepoint", Json()));
    if (!c) return unexpected("UnicodeData: " + c.error());
    const std::string name = field(entry, "name");
    const std::string category = field(entry, "category");
    const std::string ccc = field(entry, "canonicalCombiningClass");
    const std::string bidi = field(entry, "bidirectionalCategory");
    const std::string decomposition = field(entry, "characterDecompositionMapping");
    if (category.size() != 2 || ccc.empty() || ccc.size() > 3 ||
        ccc.find_first_not_of("0123456789") != std::string::npos || std::stoul(ccc) > 254) {
      return unexpected("UnicodeData: bad category or combining class: " + entry.dump());
    }
    auto bidi_index = index_of(kBidiClasses, bidi);
    if (!bidi_index) return unexpected("UnicodeData: unknown bidi class: " + entry.dump());
    CodePoint properties;
    properties.assigned = true;
    properties.is_mark = category[0] == 'M';
    properties.combining_class = static_cast<uint8_t>(std::stoul(ccc));
    properties.bidi_in_unicode_data = *bidi_index;
    // Compatibility mappings start with a <tag>; NFC needs only the canonical ones.
    if (!decomposition.empty() && decomposition[0] != '<') {
      auto mapping = code_points(decomposition);
      if (!mapping) return unexpected("UnicodeData: " + mapping.error() + " in " + entry.dump());
      properties.decomposition = std::move(*mapping);
    }
    // "<CJK Ideograph, First>" ... "<CJK Ideograph, Last>" stand for the whole range.
    if (name.ends_with(", First>")) {
      range_start = *c;
      continue;
    }
    char32_t first = *c;
    if (name.ends_with(", Last>")) {
      if (range_start == kNoRange) {
        return unexpected("UnicodeData: range without a start at " + hex(*c));
      }
      first = range_start;
      range_start = kNoRange;
    }
    for (char32_t k = first; k <= *c; ++k) {
      if (table[k].assigned) return unexpected("UnicodeData: " + hex(k) + " twice");
      table[k] = properties;
    }
  }
  return {};
}

Status read_bidi_classes(const Json& entries, std::vector<CodePoint>& table) {
  for (const Json& entry : entries) {
    auto range = code_point_range(entry.value("range", Json()));
    auto bidi = index_of(kBidiClasses, field(entry, "class"));
    if (!range || !bidi) return unexpected("DerivedBidiClass: bad entry " + entry.dump());
    for (char32_t c = range->first; c <= range->second; ++c) table[c].bidi_class = *bidi;
  }
  // The derived file and UnicodeData must agree wherever both speak.
  for (char32_t c = 0; c < kCodePoints; ++c) {
    const CodePoint& properties = table[c];
    if (properties.assigned && properties.bidi_in_unicode_data != properties.bidi_class) {
      return unexpected("DerivedBidiClass and UnicodeData disagree at " + hex(c) +
                        ": not of one version?");
    }
  }
  return {};
}

Status read_joining_types(const Json& entries, std::vector<CodePoint>& table) {
  for (const Json& entry : entries) {
    auto range = code_point_range(entry.value("range", Json()));
    auto type = index_of(kJoiningTypes, field(entry, "type"));
    if (!range || !type || *type == 0) {
      return unexpected("DerivedJoiningType: bad entry " + entry.dump());
    }
    for (char32_t c = range->first; c <= range->second; ++c) {
      if (!table[c].assigned) {
        return unexpected("DerivedJoiningType names " + hex(c) +
                          ", which UnicodeData does not assign: not of one version?");
      }
      table[c].joining_type = *type;
    }
  }
  return {};
}

Result<std::set<char32_t>> read_exclusions(const Json& entries) {
  std::set<char32_t> excluded;
  for (const Json& entry : entries) {
    auto c = code_point(entry);
    if (!c) return unexpected("CompositionExclusions: " + c.error());
    excluded.insert(*c);
  }
  return excluded;
}

// Every code point that a label may hold after mapping: valid and deviation ones, and all that
// mappings produce.
Status check_one_version(const Json& mapping_json, const std::vector<CodePoint>& table) {
  auto ranges = mirevo_web::codegen::read_idna_mapping(mapping_json);
  if (!ranges) return unexpected("the IDNA mapping table: " + ranges.error());
  size_t unknown = 0;
  std::optional<char32_t> first_unknown;
  auto check = [&](char32_t c) {
    if (c >= 0x80 && !table[c].assigned) {
      ++unknown;
      if (!first_unknown) first_unknown = c;
    }
  };
  for (const auto& range : *ranges) {
    if (range.status == 'V' || range.status == 'D') {
      for (char32_t c = range.first; c <= range.last; ++c) check(c);
    }
    for (char32_t c : range.mapping) check(c);
  }
  if (unknown) {
    return unexpected("the IDNA mapping table admits " + std::to_string(unknown) +
                      " code points that UnicodeData does not assign, the first " +
                      hex(*first_unknown) + ": the table is of another Unicode version");
  }
  return {};
}

std::u32string full_decomposition(const std::vector<CodePoint>& table, char32_t c) {
  if (table[c].decomposition.empty()) return std::u32string(1, c);
  std::u32string out;
  for (char32_t part : table[c].decomposition) out += full_decomposition(table, part);
  return out;
}

struct Tables {
  std::u32string decompositions;
  std::vector<std::string> records;  // initialiser text of each record
  std::vector<uint16_t> record_of;   // per code point
  std::map<std::pair<char32_t, char32_t>, char32_t> compositions;
};

Result<Tables> build(const std::vector<CodePoint>& table, const std::set<char32_t>& excluded) {
  Tables out;
  out.record_of.resize(kCodePoints);
  std::map<std::tuple<size_t, size_t, uint8_t, uint8_t, uint8_t, bool>, uint16_t> record_numbers;
  for (char32_t c = 0; c < kCodePoints; ++c) {
    const CodePoint& p = table[c];
    if (!p.decomposition.empty() && c >= kHangulFirst && c <= kHangulLast) {
      return unexpected("UnicodeData decomposes a Hangul syllable, which is done by algorithm");
    }
    size_t offset = 0, length = 0;
    if (!p.decomposition.empty()) {
      const std::u32string full = full_decomposition(table, c);
      length = full.size();
      offset = out.decompositions.find(full);
      if (offset == std::u32string::npos) {
        offset = out.decompositions.size();
        out.decompositions += full;
      }
      if (length > 0xFF) return unexpected("decomposition too long at " + hex(c));
    }
    auto key =
        std::tuple{offset, length, p.combining_class, p.bidi_class, p.joining_type, p.is_mark};
    auto [it, inserted] = record_numbers.emplace(key, static_cast<uint16_t>(out.records.size()));
    if (inserted) {
      if (out.records.size() > 0xFFFF) return unexpected(std::string("too many records"));
      // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&& at -O2.
      std::string record = "{";
      record += std::to_string(offset) + ", " + std::to_string(length) + ", ";
      record += std::to_string(p.combining_class);
      record += ", BidiClass::";
      record += kBidiClasses[p.bidi_class];
      record += ", JoiningType::";
      record += kJoiningTypeNames[p.joining_type];
      record += p.is_mark ? ", true}" : ", false}";
      out.records.push_back(std::move(record));
    }
    out.record_of[c] = it->second;

    // Primary composites: two-part decompositions, less the full composition exclusions
    // (the listed ones, singletons and those whose decomposition starts with a non-starter).
    if (p.decomposition.size() == 2 && !excluded.count(c) && p.combining_class == 0 &&
        table[p.decomposition[0]].combining_class == 0) {
      auto pair = std::pair{p.decomposition[0], p.decomposition[1]};
      if (!out.compositions.emplace(pair, c).second) {
        return unexpected("two composites of one pair at " + hex(c));
      }
    }
  }
  if (out.decompositions.size() > 0xFFFF) {
    return unexpected(std::string("the decomposition pool outgrew 16 bits"));
  }
  return out;
}

std::string generate(const Tables& tables) {
  // Blocks of code points with the same records are stored once.
  constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  std::map<std::vector<uint16_t>, size_t> block_numbers;
  std::vector<const std::vector<uint16_t>*> blocks;
  std::vector<size_t> block_of;
  for (size_t start = 0; start < kCodePoints; start += kBlockSize) {
    std::vector<uint16_t> block(
        tables.record_of.begin() + static_cast<ptrdiff_t>(start),
        tables.record_of.begin() + static_cast<ptrdiff_t>(start + kBlockSize));
    auto [it, inserted] = block_numbers.emplace(std::move(block), blocks.size());
    if (inserted) blocks.push_back(&it->first);
    block_of.push_back(it->second);
  }

  std::string out =
      "// Generated by tools/gen_unicode_tables.cc from src/url/data/ucd/. Do not edit.\n"
      "#include \"url/unicode_table.h\"\n\n"
      "#include <iterator>\n\n"
      "namespace mirevo_web::url::detail {\n\n"
      "extern const char32_t kDecompositions[] = {";
  for (size_t i = 0; i < tables.decompositions.size(); ++i) {
    out += i % 10 == 0 ? "\n    " : " ";
    out += hex(tables.decompositions[i]) + ",";
  }
  out += "\n};\n\nextern const CodePointProperties kProperties[] = {";
  for (const std::string& record : tables.records) out += "\n    " + record + ",";
  out += "\n};\n\nextern const uint16_t kPropertyBlocks[] = {";
  for (size_t i = 0; i < block_of.size(); ++i) {
    out += i % 16 == 0 ? "\n    " : " ";
    out += std::to_string(block_of[i]) + ",";
  }
  out += "\n};\n\nextern const uint16_t kPropertyRecords[] = {";
  for (const auto* block : blocks) {
    for (size_t i = 0; i < block->size(); ++i) {
      out += i % 16 == 0 ? "\n    " : " ";
      out += std::to_string((*block)[i]) + ",";
    }
  }
  out += "\n};\n\nextern const Composition kCompositions[] = {";
  for (const auto& [pair, composite] : tables.compositions) {
    out += "\n    {" + hex(pair.first) + ", " + hex(pair.second) + ", " + hex(composite) + "},";
  }
  out +=
      "\n};\n\n"
      "extern const size_t kCompositionCount = std::size(kCompositions);\n\n"
      "}  // namespace mirevo_web::url::detail\n";
  return out;
}

Status run(int argc, char** argv) {
  if (argc != 4) {
    return unexpected(
        std::string("usage: gen_unicode_tables <ucd dir> <idna_mapping_table.json> <output.cc>"));
  }
  const std::filesystem::path ucd = argv[1];
  std::vector<CodePoint> table(kCodePoints);

  auto unicode_data = read_json(ucd / "UnicodeData.json", "UnicodeData");
  if (!unicode_data) return unexpected(unicode_data.error());
  if (auto status = read_unicode_data(*unicode_data, table); !status) return status;

  auto bidi = read_json(ucd / "extracted" / "DerivedBidiClass.json", "DerivedBidiClass");
  if (!bidi) return unexpected(bidi.error());
  if (auto status = read_bidi_classes(*bidi, table); !status) return status;

  auto joining = read_json(ucd / "extracted" / "DerivedJoiningType.json", "DerivedJoiningType");
  if (!joining) return unexpected(joining.error());
  if (auto status = read_joining_types(*joining, table); !status) return status;

  auto exclusions_json = read_json(ucd / "CompositionExclusions.json", "CompositionExclusions");
  if (!exclusions_json) return unexpected(exclusions_json.error());
  auto exclusions = read_exclusions(*exclusions_json);
  if (!exclusions) return unexpected(exclusions.error());

  auto mapping = read_json(argv[2], nullptr);
  if (!mapping) return unexpected(mapping.error());
  if (auto status = check_one_version(*mapping, table); !status) return status;

  auto tables = build(table, *exclusions);
  if (!tables) return unexpected(tables.error());
  return mirevo_web::codegen::write_file(argv[3], generate(*tables));
}

}  // namespace

int main(int argc, char** argv) {
  auto status = run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "gen_unicode_tables: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
