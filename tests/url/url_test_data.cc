/*
 * Loads the shared URL and host conformance JSON for the tests, checks a data file against its
 * recorded SHA-256, and renders bytes readably for failure messages. Both loaders resolve the path
 * with conformance_path and read through read_json, which first rewrites lone surrogate escapes.
 * Any failure is reported by setting `error` and returning an empty list, so callers must pass
 * `error` empty and test it rather than the list.
 */
#include "url_test_data.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mirevo_web::url::test {

namespace {

// JSON text may escape a lone surrogate (U+D900 in the host data), which the JSON reader
// refuses. Browsers' harnesses hand such a string to the URL parser as a USVString, where it
// has become U+FFFD; the same is done here, before reading.
std::string replace_lone_surrogate_escapes(std::string_view text) {
  auto escape_at = [&](size_t at) -> int {  // the \uXXXX code unit at `at`, or -1
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      char c = text[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  };
  auto is_high = [](int unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto is_low = [](int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // A backslash as the last byte has nothing to escape and is copied as it stands.
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out.push_back(text[at++]);
      continue;
    }
    const int unit = escape_at(at);
    // A high unit followed by a low one is a valid pair and is copied unchanged as twelve bytes;
    // escape_at returns -1 when no escape follows, so is_low rejects that case.
    if (is_high(unit) && is_low(escape_at(at + 6))) {
      out.append(text.substr(at, 12));
      at += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\ufffd";
      at += 6;
    } else {
      out.append(text.substr(at, 2));  // any other escape, an escaped backslash included
      at += 2;
    }
  }
  return out;
}

// The file's JSON, or null with `error` set.
nlohmann::json read_json(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return nullptr;
  }
  std::stringstream content;
  content << file.rdbuf();
  // With exceptions disabled, a syntax error yields a discarded value instead of a throw.
  auto data = nlohmann::json::parse(replace_lone_surrogate_escapes(content.str()), nullptr, false);
  if (data.is_discarded()) {
    error = "cannot read " + path + ": not JSON";
    return nullptr;
  }
  return data;
}

}  // namespace

::testing::AssertionResult file_is_as_recorded(const std::string& path, std::string_view recorded) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ::testing::AssertionFailure() << "cannot open " << path;
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                  g_checksum_free);
  char buffer[1 << 16];
  // The last short read sets the fail state but still has a nonzero gcount, so the tail is hashed
  // before the loop ends.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(buffer), file.gcount());
  }
  const std::string_view digest = g_checksum_get_string(checksum.get());
  if (digest == recorded) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " is truncated or changed: its SHA-256 is "
                                       << digest << ", recorded " << recorded;
}

std::string conformance_path(std::string_view file) {
  const char* dir = std::getenv("MIREVO_CONFORMANCE_DIR");
  // An unset or empty variable falls back to the directory beside the source tree.
  std::string path = dir && *dir ? dir : MIREVO_SOURCE_DIR "/../shared/conformance";
  return path + "/" + std::string(file);
}

bool conformance_data_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

std::vector<ConformanceCase> load_conformance(std::string& error) {
  auto data = read_json(conformance_path(), error);
  // `error` was empty on entry, so a non-empty value here can only come from read_json.
  if (!error.empty()) return {};
  std::vector<ConformanceCase> cases;
  try {
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;  // section comments
      ConformanceCase c;
      c.input = entry.at("input").get<std::string>();
      if (entry.contains("base") && entry["base"].is_string()) {
        c.base = entry["base"].get<std::string>();
      }
      // For a success row, every field in kFields must be present; a missing one makes at() throw,
      // and the whole load then fails.
      c.failure = entry.value("failure", false);
      if (!c.failure) {
        for (const char* field : kFields) c.expected.push_back(entry.at(field).get<std::string>());
        if (entry.contains("origin")) c.origin = entry["origin"].get<std::string>();
      }
      cases.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    error = std::string("cannot read ") + conformance_path() + ": " + e.what();
    return {};
  }
  return cases;
}

std::vector<HostCase> load_host_cases(std::string_view file, std::string& error) {
  const std::string path = conformance_path(file);
  auto data = read_json(path, error);
  if (!error.empty()) return {};
  std::vector<HostCase> cases;
  try {
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;  // comments
      HostCase c;
      c.input = entry.at("input").get<std::string>();
      // at() throws when "output" is absent, while an explicit null leaves `output` empty, meaning
      // the host must fail.
      if (!entry.at("output").is_null()) c.output = entry["output"].get<std::string>();
      cases.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    error = "cannot read " + path + ": " + e.what();
    return {};
  }
  return cases;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a literal "\x" in the text cannot be mistaken for an
    // escaped byte; byte 0xC3 becomes "\xC3", which needs five bytes of the eight-byte buffer,
    // including the terminator.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace mirevo_web::url::test
