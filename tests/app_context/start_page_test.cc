// The start page's three files: document structure, style values and script behaviour.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_files.h"

namespace mirevo_web::app_context {
namespace {

using test::source_file;
using Attributes = std::map<std::string, std::string>;

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ipc: "
    "http://ipc.localhost";

// Just enough HTML to read our own page: elements, attributes, text, comments, a doctype.
struct Element {
  std::string tag;
  Attributes attributes;
  std::string text;  // all text directly inside, in order
  std::vector<std::unique_ptr<Element>> children;

  std::string all_text() const {
    std::string out = text;
    for (const auto& child : children) {
      out += child->all_text();
    }
    return out;
  }
  std::vector<const Element*> element_children() const {
    std::vector<const Element*> out;
    for (const auto& child : children) {
      out.push_back(child.get());
    }
    return out;
  }
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) {
    return "";
  }
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

struct Document {
  std::string doctype;
  Element root;  // a synthetic parent of <html>
};

Document parse_html(const std::string& html) {
  Document document;
  std::vector<Element*> open = {&document.root};
  size_t at = 0;
  const auto is_void = [](const std::string& tag) {
    return tag == "meta" || tag == "link" || tag == "br" || tag == "img" || tag == "input";
  };
  while (at < html.size()) {
    const size_t lt = html.find('<', at);
    open.back()->text += html.substr(at, lt - at);
    if (lt == std::string::npos) {
      break;
    }
    if (html.compare(lt, 4, "<!--") == 0) {
      at = html.find("-->", lt) + 3;
      continue;
    }
    const size_t gt = html.find('>', lt);
    EXPECT_NE(gt, std::string::npos);
    std::string inside = html.substr(lt + 1, gt - lt - 1);
    at = gt + 1;
    if (inside.starts_with("!")) {
      document.doctype = lower(inside);
      continue;
    }
    if (inside.starts_with("/")) {
      const std::string tag = lower(trimmed(inside.substr(1)));
      EXPECT_EQ(open.back()->tag, tag) << "misnested </" << tag << ">";
      if (open.size() > 1) {
        open.pop_back();
      }
      continue;
    }
    bool self_closing = !inside.empty() && inside.back() == '/';
    if (self_closing) {
      inside.pop_back();
    }
    auto element = std::make_unique<Element>();
    size_t i = 0;
    while (i < inside.size() && !std::isspace(static_cast<unsigned char>(inside[i]))) {
      ++i;
    }
    element->tag = lower(inside.substr(0, i));
    while (i < inside.size()) {
      while (i < inside.size() && std::isspace(static_cast<unsigned char>(inside[i]))) {
        ++i;
      }
      size_t name_end = i;
      while (name_end < inside.size() && inside[name_end] != '=' &&
             !std::isspace(static_cast<unsigned char>(inside[name_end]))) {
        ++name_end;
      }
      if (name_end == i) {
        break;
      }
      const std::string name = lower(inside.substr(i, name_end - i));
      std::string value;
      i = name_end;
      if (i < inside.size() && inside[i] == '=') {
        const char quote = inside[i + 1];
        EXPECT_TRUE(quote == '"' || quote == '\'') << "unquoted attribute " << name;
        const size_t close = inside.find(quote, i + 2);
        value = inside.substr(i + 2, close - i - 2);
        i = close + 1;
      }
      EXPECT_FALSE(element->attributes.contains(name)) << "repeated attribute " << name;
      element->attributes[name] = value;
    }
    Element* raw = element.get();
    open.back()->children.push_back(std::move(element));
    if (raw->tag == "script" || raw->tag == "style") {
      const size_t end = html.find("</" + raw->tag, at);
      raw->text = html.substr(at, end - at);
      at = html.find('>', end) + 1;
      continue;
    }
    if (!self_closing && !is_void(raw->tag)) {
      open.push_back(raw);
    }
  }
  EXPECT_EQ(open.size(), 1u) << "unclosed <" << open.back()->tag << ">";
  return document;
}

void collect(const Element& element, std::vector<const Element*>& out) {
  out.push_back(&element);
  for (const auto& child : element.children) {
    collect(*child, out);
  }
}

class StartPageHtml : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = parse_html(source_file("frontend/index.html"));
    collect(document_.root, all_);
  }
  const Element* by_id(const std::string& id) const {
    for (const Element* element : all_) {
      auto it = element->attributes.find("id");
      if (it != element->attributes.end() && it->second == id) {
        return element;
      }
    }
    return nullptr;
  }
  const Element& html() const { return *document_.root.children.at(0); }
  const Element* child(const Element& parent, const std::string& tag) const {
    for (const auto& c : parent.children) {
      if (c->tag == tag) {
        return c.get();
      }
    }
    return nullptr;
  }

  Document document_;
  std::vector<const Element*> all_;
};

TEST_F(StartPageHtml, HeadCarriesLanguageCharsetPolicyTitleAndStyleSheet) {
  EXPECT_EQ(document_.doctype, "!doctype html");
  ASSERT_EQ(document_.root.children.size(), 1u);
  EXPECT_EQ(html().tag, "html");
  EXPECT_EQ(html().attributes, (Attributes{{"lang", "zh"}}));
  const Element* head = child(html(), "head");
  ASSERT_NE(head, nullptr);
  std::vector<std::string> tags;
  for (const auto& c : head->children) {
    tags.push_back(c->tag);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"meta", "meta", "title", "link"}));
  EXPECT_EQ(lower(head->children[0]->attributes.at("charset")), "utf-8");
  EXPECT_EQ(head->children[1]->attributes,
            (Attributes{{"http-equiv", "Content-Security-Policy"}, {"content", kPolicy}}));
  EXPECT_EQ(head->children[2]->all_text(), "mirevo-web");
  EXPECT_EQ(head->children[3]->attributes,
            (Attributes{{"rel", "stylesheet"}, {"href", "style.css"}}));
}

TEST_F(StartPageHtml, BodyIsTheWrapThenTheClassicScript) {
  const Element* body = child(html(), "body");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->children.size(), 2u);
  const Element& wrap = *body->children[0];
  EXPECT_EQ(wrap.tag, "div");
  EXPECT_EQ(wrap.attributes, (Attributes{{"class", "wrap"}}));
  ASSERT_EQ(wrap.children.size(), 2u);
  EXPECT_EQ(wrap.children[0].get(), by_id("loading"));
  EXPECT_EQ(wrap.children[1].get(), by_id("error"));
  const Element& script = *body->children[1];
  EXPECT_EQ(script.tag, "script");
  // No defer, async or module type: it runs when parsed, after the elements exist.
  EXPECT_EQ(script.attributes, (Attributes{{"src", "app.js"}}));
  EXPECT_EQ(script.text, "");
}

// Each element's own text, trimmed, in document order below `element`.
void texts_below(const Element& element, std::vector<std::string>& out) {
  const std::string own = trimmed(element.text);
  if (!own.empty()) {
    out.push_back(own);
  }
  for (const auto& c : element.children) {
    texts_below(*c, out);
  }
}

TEST_F(StartPageHtml, ElementsAsTabled) {
  struct Row {
    const char* id;
    const char* tag;
    Attributes attributes;           // besides the id
    std::vector<std::string> texts;  // the trimmed texts inside, in document order
  };
  const Row rows[] = {
      {"loading",
       "div",
       {{"role", "status"}, {"aria-live", "polite"}},
       {"正在启动 mirevo-web…", "首次启动需初始化本地服务，请稍候"}},
      {"error", "div", {{"role", "alert"}}, {"重试", "退出"}},
      {"err-title", "div", {{"class", "err-title"}}, {}},
      {"err-detail", "div", {{"class", "err-detail"}}, {}},
      {"btn-retry", "button", {{"class", "primary"}, {"type", "button"}}, {"重试"}},
      {"btn-quit", "button", {{"type", "button"}}, {"退出"}},
  };
  for (const Row& row : rows) {
    const Element* element = by_id(row.id);
    ASSERT_NE(element, nullptr) << row.id;
    EXPECT_EQ(element->tag, row.tag) << row.id;
    Attributes expected = row.attributes;
    expected["id"] = row.id;
    EXPECT_EQ(element->attributes, expected) << row.id;
    std::vector<std::string> texts;
    texts_below(*element, texts);
    EXPECT_EQ(texts, row.texts) << row.id;
  }
}

TEST_F(StartPageHtml, BlocksHoldTheirPartsInOrder) {
  const Element* loading = by_id("loading");
  ASSERT_NE(loading, nullptr);
  ASSERT_EQ(loading->children.size(), 3u);
  const Element& spinner = *loading->children[0];
  EXPECT_EQ(spinner.tag, "div");
  EXPECT_EQ(spinner.attributes, (Attributes{{"class", "spinner"}, {"aria-hidden", "true"}}));
  EXPECT_TRUE(spinner.children.empty());
  EXPECT_EQ(spinner.text, "");
  EXPECT_EQ(loading->children[1]->attributes, (Attributes{{"class", "title"}}));
  EXPECT_EQ(loading->children[1]->all_text(), "正在启动 mirevo-web…");
  EXPECT_EQ(loading->children[2]->attributes, (Attributes{{"class", "hint"}}));
  EXPECT_EQ(loading->children[2]->all_text(), "首次启动需初始化本地服务，请稍候");

  const Element* error = by_id("error");
  ASSERT_NE(error, nullptr);
  ASSERT_EQ(error->children.size(), 3u);
  EXPECT_EQ(error->children[0].get(), by_id("err-title"));
  EXPECT_EQ(error->children[1].get(), by_id("err-detail"));
  EXPECT_EQ(by_id("err-title")->all_text(), "");
  EXPECT_EQ(by_id("err-detail")->all_text(), "");
  const Element& actions = *error->children[2];
  EXPECT_EQ(actions.tag, "div");
  EXPECT_EQ(actions.attributes, (Attributes{{"class", "actions"}}));
  ASSERT_EQ(actions.children.size(), 2u);
  EXPECT_EQ(actions.children[0].get(), by_id("btn-retry"));
  EXPECT_EQ(actions.children[1].get(), by_id("btn-quit"));

  std::vector<std::string> texts;
  texts_below(*loading, texts);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"正在启动 mirevo-web…", "首次启动需初始化本地服务，请稍候"}));
  texts.clear();
  texts_below(*error, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"重试", "退出"}));
}

TEST_F(StartPageHtml, StartsInTheLoadingState) {
  // Neither block carries a state class in the markup.
  EXPECT_FALSE(by_id("loading")->attributes.contains("class"));
  EXPECT_FALSE(by_id("error")->attributes.contains("class"));
}

TEST_F(StartPageHtml, NothingInline) {
  for (const Element* element : all_) {
    EXPECT_NE(element->tag, "style");
    EXPECT_FALSE(element->attributes.contains("style")) << element->tag;
    for (const auto& [name, value] : element->attributes) {
      EXPECT_FALSE(name.starts_with("on")) << element->tag << " " << name;
      EXPECT_EQ(lower(value).find("javascript:"), std::string::npos) << name;
    }
    if (element->tag == "script") {
      EXPECT_TRUE(element->attributes.contains("src"));
      EXPECT_EQ(trimmed(element->text), "");
    }
  }
}

// Style sheet: selector -> declarations, with nested at-rule blocks as "@rule / selector".
using Declarations = std::map<std::string, std::string>;
using StyleSheet = std::vector<std::pair<std::string, Declarations>>;

std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c));
    if (space && (out.empty() || out.back() == ' ')) {
      continue;
    }
    out += space ? ' ' : c;
  }
  return trimmed(out);
}

void parse_rules(const std::string& css, const std::string& prefix, StyleSheet& out) {
  size_t at = 0;
  while (true) {
    const size_t open = css.find('{', at);
    if (open == std::string::npos) {
      EXPECT_EQ(trimmed(css.substr(at)), "");
      return;
    }
    std::string selector = squeeze(css.substr(at, open - at));
    // The matching brace, counting nested blocks.
    size_t depth = 1;
    size_t close = open + 1;
    for (; close < css.size() && depth > 0; ++close) {
      depth += css[close] == '{' ? 1 : css[close] == '}' ? -1 : 0;
    }
    const std::string body = css.substr(open + 1, close - open - 2);
    at = close;
    std::string normalized;
    for (size_t i = 0; i < selector.size(); ++i) {
      if (selector[i] == ',') {
        normalized += ", ";
        while (i + 1 < selector.size() && selector[i + 1] == ' ') {
          ++i;
        }
      } else {
        normalized += selector[i];
      }
    }
    selector = prefix + normalized;
    if (body.find('{') != std::string::npos) {
      parse_rules(body, selector + " / ", out);
      continue;
    }
    Declarations declarations;
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find(';', start);
      if (end == std::string::npos) {
        end = body.size();
      }
      const std::string declaration = squeeze(body.substr(start, end - start));
      start = end + 1;
      if (declaration.empty()) {
        continue;
      }
      const size_t colon = declaration.find(':');
      EXPECT_NE(colon, std::string::npos) << declaration;
      const std::string name = trimmed(declaration.substr(0, colon));
      EXPECT_FALSE(declarations.contains(name)) << selector << " repeats " << name;
      declarations[name] = trimmed(declaration.substr(colon + 1));
    }
    out.emplace_back(selector, declarations);
  }
}

StyleSheet parse_css(std::string css) {
  for (size_t comment; (comment = css.find("/*")) != std::string::npos;) {
    css.erase(comment, css.find("*/", comment) + 2 - comment);
  }
  StyleSheet sheet;
  parse_rules(css, "", sheet);
  return sheet;
}

TEST(StartPageStyle, EveryRuleAsSettled) {
  const StyleSheet expected = {
      {":root", {{"color-scheme", "dark"}}},
      {"html, body",
       {{"margin", "0"},
        {"height", "100%"},
        {"background", "#0b0b0c"},
        {"color", "#e6e6e6"},
        {"font", "14px/1.5 -apple-system, \"Segoe UI\", system-ui, sans-serif"}}},
      {".wrap",
       {{"height", "100%"},
        {"display", "flex"},
        {"flex-direction", "column"},
        {"align-items", "center"},
        {"justify-content", "center"},
        {"gap", "18px"},
        {"padding", "24px"},
        {"box-sizing", "border-box"}}},
      {".spinner",
       {{"width", "28px"},
        {"height", "28px"},
        {"border-radius", "50%"},
        {"border", "3px solid #2a2a2e"},
        {"border-top-color", "#7c9cff"},
        {"animation", "spin 0.9s linear infinite"}}},
      {"@keyframes spin / from", {{"transform", "rotate(0deg)"}}},
      {"@keyframes spin / to", {{"transform", "rotate(360deg)"}}},
      {".title", {{"font-weight", "600"}, {"letter-spacing", "0.02em"}}},
      {".hint", {{"color", "#8a8a90"}, {"font-size", "12px"}}},
      {"#loading", {{"display", "contents"}}},
      {"#loading.hidden", {{"display", "none"}}},
      {"#error", {{"display", "none"}, {"max-width", "620px"}, {"width", "100%"}}},
      {"#error.shown", {{"display", "block"}}},
      {".err-title",
       {{"font-weight", "600"},
        {"font-size", "15px"},
        {"color", "#ff8a8a"},
        {"margin-bottom", "10px"}}},
      {".err-detail",
       {{"white-space", "pre-wrap"},
        {"word-break", "break-word"},
        {"background", "#141417"},
        {"border", "1px solid #26262b"},
        {"border-radius", "6px"},
        {"padding", "12px"},
        {"font", "12px/1.6 ui-monospace, SFMono-Regular, Menlo, monospace"},
        {"color", "#c9c9cf"},
        {"max-height", "320px"},
        {"overflow", "auto"}}},
      {".actions",
       {{"display", "flex"}, {"flex-direction", "row"}, {"gap", "10px"}, {"margin-top", "16px"}}},
      {"button",
       {{"font", "inherit"},
        {"padding", "7px 16px"},
        {"border-radius", "6px"},
        {"cursor", "pointer"},
        {"border", "1px solid #33333a"},
        {"background", "#1c1c20"},
        {"color", "#e6e6e6"}}},
      {"button.primary",
       {{"background", "#3b5bdb"}, {"border-color", "#3b5bdb"}, {"color", "#fff"}}},
      {"button:hover", {{"filter", "brightness(1.15)"}}},
      {"button:disabled", {{"opacity", "0.5"}, {"cursor", "default"}, {"filter", "none"}}},
  };
  const StyleSheet sheet = parse_css(source_file("frontend/style.css"));
  ASSERT_EQ(sheet.size(), expected.size());
  for (size_t i = 0; i < sheet.size(); ++i) {
    EXPECT_EQ(sheet[i].first, expected[i].first);
    EXPECT_EQ(sheet[i].second, expected[i].second) << sheet[i].first;
  }
}

TEST(StartPageScript, NoMarkupAndTheTwoFunctions) {
  const std::string script = source_file("frontend/app.js");
  ASSERT_FALSE(script.empty());
  for (const char* forbidden : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                "eval(", "new Function"}) {
    EXPECT_EQ(script.find(forbidden), std::string::npos) << forbidden;
  }
  EXPECT_NE(script.find("function showError(payload)"), std::string::npos);
  EXPECT_NE(script.find("function showLoading()"), std::string::npos);
  EXPECT_NE(script.find("\"startup-error\""), std::string::npos);
}

TEST(StartPageScript, BehavesUnderAScriptedShell) {
  const std::string command = std::string("node '") + MIREVO_TEST_DIR +
                              "/app_context/start_page_driver.js' '" + MIREVO_SOURCE_DIR +
                              "/frontend/app.js' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("all scenarios passed"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirevo_web::app_context
