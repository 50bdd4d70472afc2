#include "url_test_data.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mirevo_web::url::test {

std::string conformance_path() {
  return MIREVO_SOURCE_DIR "/../shared/conformance/urltestdata.json";
}

std::vector<ConformanceCase> load_conformance(std::string& error) {
  std::ifstream file(conformance_path(), std::ios::binary);
  if (!file) {
    error = "cannot open " + conformance_path();
    return {};
  }
  std::stringstream content;
  content << file.rdbuf();
  std::vector<ConformanceCase> cases;
  try {
    auto data = nlohmann::json::parse(content.str());
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;  // section comments
      ConformanceCase c;
      c.input = entry.at("input").get<std::string>();
      if (entry.contains("base") && entry["base"].is_string()) {
        c.base = entry["base"].get<std::string>();
      }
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

std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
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
