/*
 * Parses text into a SemanticVersion of three numbers with optional pre-release and build parts,
 * and answers nullopt for any malformed piece. The build part after the first '+' is split off
 * first, then the pre-release after the first '-' in what remains, so a hyphen inside build
 * metadata never starts a pre-release. What is left must be exactly three dot-separated decimal
 * numbers without leading zeros.
 */
#include <charconv>

#include "window_shell/context.h"

namespace mirevo_web::window_shell {
namespace {

bool read_number(std::string_view text, uint64_t& out) {
  // A lone "0" passes, but "01" or an empty part fails; from_chars must also consume every
  // character, so "1a" or a value beyond uint64 fails.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool identifiers_valid(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      bool alnum =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // Only pre-release identifiers forbid leading zeros on all-digit parts, so "01" fails there
    // but passes in build metadata.
    if (numeric_rule && digits && part.size() > 1 && part.front() == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!identifiers_valid(version.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_valid(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  size_t first = text.find('.');
  size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (!read_number(text.substr(0, first), version.major) ||
      !read_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !read_number(text.substr(second + 1), version.patch)) {
    return std::nullopt;
  }
  return version;
}

}  // namespace mirevo_web::window_shell
