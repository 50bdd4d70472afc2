#include "main/http_response.h"

#include <cstdint>
#include <vector>

namespace mirevo_web {
namespace {

constexpr std::string_view kCrlf = "\r\n";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Optional white space around field values and list members: spaces and tabs only.
std::string_view trim_leading_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim_ows(std::string_view text) {
  text = trim_leading_ows(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The values of every header line named `name`, in order.
std::vector<std::string_view> field_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  size_t end = head.find('\n');
  while (end != std::string_view::npos) {
    size_t start = end + 1;
    end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), name)) {
      continue;
    }
    values.push_back(trim_ows(line.substr(colon + 1)));
  }
  return values;
}

// The members of comma-separated field values, empty members dropped.
std::vector<std::string_view> list_members(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> members;
  for (std::string_view value : values) {
    for (;;) {
      size_t comma = value.find(',');
      std::string_view member = trim_ows(value.substr(0, comma));
      if (!member.empty()) members.push_back(member);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return members;
}

// Every member the same run of digits (a repeated header is allowed); none otherwise.
std::optional<uint64_t> content_length(const std::vector<std::string_view>& values) {
  std::optional<uint64_t> length;
  for (std::string_view member : list_members(values)) {
    uint64_t value = 0;
    for (char c : member) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  return length;
}

}  // namespace

std::optional<std::string> decode_chunked_body(std::string_view raw) {
  std::string body;
  size_t at = 0;
  for (;;) {
    // chunk-size: hexadecimal digits; any size beyond what is left cannot be complete.
    uint64_t size = 0;
    size_t digits = 0;
    for (; at < raw.size() && hex_value(raw[at]) >= 0; ++at, ++digits) {
      size = size * 16 + static_cast<uint64_t>(hex_value(raw[at]));
      if (size > raw.size()) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    size_t line_end = raw.find(kCrlf, at);
    if (line_end == std::string_view::npos) return std::nullopt;
    // Nothing but extensions may follow the size: ";" after optional blanks.
    std::string_view after_size = raw.substr(at, line_end - at);
    if (after_size.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::string_view extensions = trim_leading_ows(after_size);
    if (!after_size.empty() && (extensions.empty() || extensions.front() != ';')) {
      return std::nullopt;
    }
    at = line_end + kCrlf.size();

    if (size == 0) break;
    if (raw.size() - at < size + kCrlf.size()) return std::nullopt;
    body.append(raw.substr(at, size));
    at += size;
    if (raw.substr(at, kCrlf.size()) != kCrlf) return std::nullopt;
    at += kCrlf.size();
  }
  // Trailer lines up to the blank line that ends the body.
  for (;;) {
    size_t line_end = raw.find(kCrlf, at);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = raw.substr(at, line_end - at);
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    at = line_end + kCrlf.size();
    if (line.empty()) return body;
  }
}

std::optional<std::string> framed_response_body(std::string_view head, std::string_view raw_body) {
  auto transfer_codings = field_values(head, "Transfer-Encoding");
  if (!transfer_codings.empty()) {
    // Transfer-Encoding overrides Content-Length. Chunked must be the last coding; a response
    // with any other last coding runs until the close.
    auto codings = list_members(transfer_codings);
    if (!codings.empty() && equals_ignoring_case(codings.back(), "chunked")) {
      return decode_chunked_body(raw_body);
    }
    return std::string(raw_body);
  }
  auto lengths = field_values(head, "Content-Length");
  if (lengths.empty()) return std::string(raw_body);
  auto length = content_length(lengths);
  if (!length || *length > raw_body.size()) return std::nullopt;
  return std::string(raw_body.substr(0, *length));
}

}  // namespace mirevo_web
