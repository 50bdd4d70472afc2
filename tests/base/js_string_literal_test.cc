// Event payloads reach pages as JavaScript string literals: every text must come out as a
// literal that evaluates to the same text, whatever bytes it holds.
#include <gtest/gtest.h>

#include "base/json.h"

namespace mirevo_web {
namespace {

TEST(JsStringLiteral, EscapesWhatALiteralCannotHold) {
  struct Case {
    std::string text, literal;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {R"({"k":"a\"b"})", R"("{\"k\":\"a\\\"b\"}")"},
      {std::string("nul\0tab\tdel\x7f", 12), R"("nul\u0000tab\u0009del\u007f")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // Other UTF-8 stays as it is, astral characters included.
      {"\xC3\xA9\xE2\x80\xA7\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA7\xF0\x9F\x98\x80\""},
      // An encoded surrogate or a stray byte is not UTF-8: replaced, never a lone surrogate.
      {"a\xED\xA0\x80z\xFF", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\""},
      // Escapes that the text itself holds stay text.
      {R"("\ud800")", R"("\"\\ud800\"")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
  }
}

}  // namespace
}  // namespace mirevo_web
