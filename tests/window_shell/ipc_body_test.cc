// The bridge's body decoding: the size, depth and value limits hold before anything parses,
// text that is not JSON is refused saying why, the bytes in flight are shared out within their
// bound, and arguments move out of the body instead of being copied.
#include "window_shell/ipc_body.h"

#include <gtest/gtest.h>

#include "window_shell/invoke.h"

namespace mirevo_web::window_shell {

// A failing row names the shape, not its bytes.
static void PrintTo(JsonShape shape, std::ostream* out) {
  switch (shape) {
    case JsonShape::Fits:
      *out << "Fits";
      return;
    case JsonShape::TooDeep:
      *out << "TooDeep";
      return;
    case JsonShape::TooManyValues:
      *out << "TooManyValues";
      return;
  }
  *out << "JsonShape " << static_cast<int>(shape);
}

namespace {

std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(IpcBody, NestingAndValuesAreCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t depth;   // the depth limit below which the text is too deep
    size_t values;  // the value limit below which it holds too many
  };
  const std::vector<Case> cases = {
      {"{}", 1, 1},
      {R"({"a":[1,{"b":[]}]})", 4, 7},
      {R"({"a":"[[[[{{{{"})", 1, 3},
      {R"({"a":"\"[[[[\\","b":[[]]})", 3, 6},  // escaped quotes and backslashes end no string
      {nested(3, "{\"k\":", "}"), 3, 6},
      {"]]]][[", 2, 2},   // stray closers never count below zero
      {R"(["[\)", 1, 2},  // a string left open hides the rest
      {"3", 0, 1},
      {"[true,-1.5e3,null, 7 ]", 1, 5},
      {"[],[],[]", 1, 3},
      {"[1 2\t3\n\"a\"4]", 1, 6},  // white space and strings end a number, as commas do
  };
  constexpr size_t kNoLimit = ~size_t{0};
  for (const Case& c : cases) {
    EXPECT_EQ(scan_json_shape(c.text, c.depth, c.values), JsonShape::Fits) << c.text;
    if (c.depth > 0) {
      EXPECT_EQ(scan_json_shape(c.text, c.depth - 1, kNoLimit), JsonShape::TooDeep) << c.text;
    }
    EXPECT_EQ(scan_json_shape(c.text, kNoLimit, c.values - 1), JsonShape::TooManyValues) << c.text;
  }
}

TEST(IpcBody, BodiesOverALimitAreRefusedNamingIt) {
  const std::string deep = "{\"a\":" + nested(kMaxIpcBodyDepth - 1) + "}";
  auto at_limit = decode_wire_body("c", WireBody{{deep}});
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(std::get<Json>(*at_limit).is_object());

  const std::string too_deep = "{\"a\":" + nested(kMaxIpcBodyDepth) + "}";
  auto refused = decode_wire_body("pane_relay_to_host", WireBody{{too_deep}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the body of command `pane_relay_to_host` nests arrays and objects deeper than 512 "
            "levels, the most the IPC bridge accepts");
  // Not JSON but as deep: refused all the same, before a parser walks into it.
  EXPECT_FALSE(decode_wire_body("c", WireBody{{std::string(50000, '[')}}));

  auto large =
      decode_wire_body("store_credential", WireBody{{std::string(kMaxIpcBodyBytes, ' '), " "}});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(),
            "the body of command `store_credential` is larger than 16 MiB (16777216 bytes), the "
            "most the IPC bridge accepts");
  EXPECT_FALSE(decode_wire_body("c", WireBody{{std::string(kMaxIpcBodyBytes + 1, 'x')}, true}));

  // A million values parse; one more is refused before the parse, however small the text.
  std::string values = "[";
  for (size_t i = 1; i < kMaxIpcBodyValues; ++i) values += "0,";
  values += "0]";  // the array and its elements: one past the limit
  auto too_many = decode_wire_body("store_credential", WireBody{{values}});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "the body of command `store_credential` holds more than 1000000 JSON values (arrays, "
            "objects, member names, strings, numbers and literals), the most the IPC bridge "
            "accepts");
  values.replace(1, 2, "");
  auto at_values = decode_wire_body("c", WireBody{{values}});
  ASSERT_TRUE(at_values);
  EXPECT_EQ(std::get<Json>(*at_values).size(), kMaxIpcBodyValues - 1);
}

TEST(IpcBody, TextThatIsNotJsonIsRefusedSayingWhy) {
  struct Case {
    std::string body, answer;
  };
  const std::string outer = "the body of command `echo` ";
  const std::vector<Case> cases = {
      // What a page's JSON.stringify makes of 'x\ud800y': valid UTF-8, but no JSON string.
      {R"({"text":"x\ud800y"})",
       outer + "is not valid JSON text (at byte 16: invalid string: surrogate U+D800..U+DBFF "
               "must be followed by U+DC00..U+DFFF)"},
      {R"({"text":"\udc00"})",
       outer + "is not valid JSON text (at byte 14: invalid string: surrogate U+DC00..U+DFFF "
               "must follow U+D800..U+DBFF)"},
      {"{\"text\":\"a\xff\"}", outer + "is not valid UTF-8 (at byte 10), so it is not JSON text"},
      {"{nope", outer + "is not valid JSON text (at byte 2: invalid literal)"},
  };
  for (const Case& c : cases) {
    auto refused = decode_wire_body("echo", WireBody{{c.body}});
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error(), c.answer);
  }
  // A well-formed pair of surrogates is a character like any other.
  auto pair = decode_wire_body("echo", WireBody{{R"({"text":"\ud83d\ude00"})"}});
  ASSERT_TRUE(pair);
  EXPECT_EQ(std::get<Json>(*pair)["text"], "\xF0\x9F\x98\x80");
}

TEST(IpcBody, SharesOfTheBytesInFlightAreBoundedAndGivenBack) {
  auto budget = std::make_shared<IpcBodyBudget>(100);
  int rooms = 0;
  budget->on_room = [&rooms] { ++rooms; };
  {
    IpcBodyShare first(budget);
    IpcBodyShare second(budget);
    EXPECT_TRUE(first.grow_to(60));
    EXPECT_FALSE(second.grow_to(41)) << "no room beside the first";
    EXPECT_EQ(second.bytes(), 0u);
    EXPECT_TRUE(second.grow_to(40));
    EXPECT_EQ(budget->in_flight(), 100u);
    first.shrink_to(10);
    EXPECT_EQ(rooms, 1);
    EXPECT_TRUE(second.grow_to(90));
    EXPECT_FALSE(first.grow_to(11));
    EXPECT_TRUE(first.grow_to(10)) << "a share never shrinks by growing";
  }
  EXPECT_EQ(budget->in_flight(), 0u) << "shares give back all they hold as they end";
  EXPECT_EQ(budget->most_in_flight(), 100u);
  EXPECT_EQ(rooms, 3);
}

TEST(IpcBody, BodiesDecodeAsBefore) {
  auto empty = decode_wire_body("c", WireBody{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(*empty), Json::object());
  auto bytes = decode_wire_body("c", WireBody{{"{", "}"}, true});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<RawBytes>(*bytes), (RawBytes{'{', '}'}));
  auto octets = decode_wire_body("c", WireBody{{"{nope"}, true});
  ASSERT_TRUE(octets);
  EXPECT_EQ(std::get<RawBytes>(*octets).size(), 5u);
  auto value = decode_wire_body("c", WireBody{{R"([1,)", R"("a"])"}});
  ASSERT_TRUE(value);
  EXPECT_EQ(std::get<Json>(*value), Json::parse(R"([1,"a"])"));
}

Invocation call_with(InvokeBody body, std::optional<Result<std::string>>& answer) {
  return Invocation{"cmd",       std::move(body),
                    "main",      "main",
                    AppHandle(), [&answer](Result<std::string> text) { answer = std::move(text); },
                    {}};
}

TEST(IpcBody, DecodingInPlaceAnswersARefusalOnce) {
  std::optional<Result<std::string>> answer;
  Invocation refused = call_with(WireBody{{std::string(kMaxIpcBodyDepth + 1, '{')}}, answer);
  EXPECT_FALSE(decode_invoke_body(refused));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), body_too_deep_text("cmd"));

  answer.reset();
  Invocation good = call_with(WireBody{{R"({"text":"hi","n":3})"}}, answer);
  ASSERT_TRUE(decode_invoke_body(good));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(arg_string(good, "text").value(), "hi");
  EXPECT_TRUE(decode_invoke_body(good)) << "a decoded body stays decoded";
  EXPECT_EQ(arg_u64(good, "n").value(), 3u);
}

TEST(IpcBody, TakingAnArgumentMovesItOut) {
  std::optional<Result<std::string>> answer;
  Invocation call = call_with(Json::parse(R"({"big":{"a":[1,2,3]}})"), answer);
  const Json* inside = &std::get<Json>(call.body)["big"]["a"];
  const auto* elements = inside->get_ptr<const Json::array_t*>();
  auto taken = arg_take(call, "big");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->at("a").get_ptr<const Json::array_t*>()->data(), elements->data())
      << "the same storage, not a copy";
  EXPECT_TRUE(std::get<Json>(call.body)["big"].is_null());
  EXPECT_EQ(arg_take(call, "other").error(),
            "invalid args `other` for command `cmd`: command cmd missing required key other");
  Invocation bytes = call_with(RawBytes{1}, answer);
  EXPECT_EQ(arg_take(bytes, "big").error(),
            "invalid args `big` for command `cmd`: command cmd expected a value for key big but "
            "the IPC call used a bytes payload");
}

}  // namespace
}  // namespace mirevo_web::window_shell
