// Small helpers shared by the build-time generators: reading inputs, C++ literals, writing the
// generated source.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace mirevo_web::codegen {

inline Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return unexpected("cannot open " + path.string());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return unexpected("cannot read " + path.string());
  }
  return bytes;
}

// A C++ narrow string literal with the same bytes. Valid UTF-8 text stays readable (the
// compiler reads sources as UTF-8); other bytes become octal escapes, whose fixed width keeps a
// following digit from extending them the way it extends a \x escape.
inline std::string cpp_string_literal(std::string_view bytes) {
  const bool utf8 = is_valid_utf8(bytes);
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (utf8 && c >= 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f &&
               c != '?') {  // an escaped '?' can never start a trigraph warning
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  out += '"';
  return out;
}

// The bytes as the body of a brace initialiser, sixteen per line.
inline std::string cpp_byte_list(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "0x%02x,", bytes[i]);
    out += (i % 16 == 0) ? "\n    " : " ";
    out += item;
  }
  out += "\n";
  return out;
}

// Written whole under a temporary name and then renamed, so a failed run leaves no half file
// that the build would take as up to date.
inline Status write_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      return unexpected("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    return unexpected("cannot rename " + temporary.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace mirevo_web::codegen
