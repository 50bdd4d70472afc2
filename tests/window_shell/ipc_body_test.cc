// The bridge's body decoding: the size and depth limits hold before anything parses, and
// arguments move out of the body instead of being copied.
#include "window_shell/ipc_body.h"

#include <gtest/gtest.h>

#include "window_shell/invoke.h"

namespace mirevo_web::window_shell {
namespace {

std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(IpcBody, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t deepest;  // the limit below which the text is too deep
  };
  const std::vector<Case> cases = {
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[[\\","b":[[]]})", 3},  // escaped quotes and backslashes end no string
      {nested(3, "{\"k\":", "}"), 3},
      {"]]]][[", 2},   // stray closers never count below zero
      {R"(["[\)", 1},  // a string left open hides the rest
      {"3", 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(json_nests_deeper_than(c.text, c.deepest)) << c.text;
    if (c.deepest > 0) {
      EXPECT_TRUE(json_nests_deeper_than(c.text, c.deepest - 1)) << c.text;
    }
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
}

TEST(IpcBody, BodiesDecodeAsBefore) {
  auto empty = decode_wire_body("c", WireBody{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(*empty), Json::object());
  auto bytes = decode_wire_body("c", WireBody{{"{", "}"}, true});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<RawBytes>(*bytes), (RawBytes{'{', '}'}));
  auto not_json = decode_wire_body("c", WireBody{{"{nope"}});
  ASSERT_TRUE(not_json);
  EXPECT_EQ(std::get<RawBytes>(*not_json).size(), 5u);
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
