/*
 * Checks how a relay envelope is read from JSON and written back. deserialize_relay_envelope takes
 * an object with the members instanceId, epoch and message, or a three-element array in that
 * order. It returns either the envelope or an error text, and the tests compare those texts
 * exactly. write_relay_envelope emits compact JSON with the members in that fixed order and the
 * message's object keys sorted. The read and refused helpers record a gtest failure when the
 * outcome goes the other way, so each test carries on with a default value.
 */
#include "pane_relay/envelope.h"

#include <gtest/gtest.h>

#include "pane_relay/testing.h"

namespace mirevo_web::pane_relay {
namespace {

// Decodes text that is expected to be accepted; on refusal it records the error text and returns a
// default envelope so the test can continue.
RelayEnvelope read(const char* text) {
  auto result = deserialize_relay_envelope(Json::parse(text));
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
  return result ? *result : RelayEnvelope{};
}

// Returns the error text of a decoding that is expected to fail, or an empty string when the text
// was accepted after all.
std::string refused(const char* text) {
  auto result = deserialize_relay_envelope(Json::parse(text));
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error();
}

TEST(RelayEnvelope, Expecting) { EXPECT_EQ(relay_envelope_expecting(), "struct RelayEnvelope"); }

// The unknown member extra is ignored, and on writing the message's keys come out sorted with no
// spaces between tokens.
TEST(RelayEnvelope, ObjectWithExtraMemberIgnored) {
  RelayEnvelope envelope =
      read(R"({"instanceId":"A","epoch":5,"message":{"b":1,"a":[1, 2]},"extra":{"x":1}})");
  EXPECT_EQ(envelope.instance_id, "A");
  EXPECT_EQ(envelope.epoch, 5u);
  EXPECT_EQ(write_relay_envelope(envelope),
            R"({"instanceId":"A","epoch":5,"message":{"a":[1,2],"b":1}})");
}

// Input member order doesn't matter: output order is always instanceId, epoch, message, and an
// empty id and epoch 0 are kept as given.
TEST(RelayEnvelope, NullMessageIsPresent) {
  RelayEnvelope envelope = read(R"({"message":null,"epoch":0,"instanceId":""})");
  EXPECT_TRUE(envelope.message.is_null());
  EXPECT_EQ(write_relay_envelope(envelope), R"({"instanceId":"","epoch":0,"message":null})");
}

// When several members are missing, the first in declared order (instanceId, epoch, message) is
// named. Keys are case-sensitive, so InstanceId counts as missing.
TEST(RelayEnvelope, MissingFieldsInDeclaredOrder) {
  EXPECT_EQ(refused(R"({"instanceId":"A","epoch":5})"), "missing field `message`");
  EXPECT_EQ(refused(R"({"message":1})"), "missing field `instanceId`");
  EXPECT_EQ(refused(R"({"instanceId":"A","message":1})"), "missing field `epoch`");
  EXPECT_EQ(refused("{}"), "missing field `instanceId`");
  EXPECT_EQ(refused(R"({"InstanceId":"A","epoch":5,"message":1})"), "missing field `instanceId`");
}

// An epoch of 5.0 is refused as floating point even though its value is whole.
TEST(RelayEnvelope, MemberTypeErrors) {
  EXPECT_EQ(refused(R"({"instanceId":5,"epoch":5,"message":1})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(refused(R"({"instanceId":"A","epoch":"5","message":1})"),
            "invalid type: string \"5\", expected u64");
  EXPECT_EQ(refused(R"({"instanceId":"A","epoch":-1,"message":1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(refused(R"({"instanceId":"A","epoch":5.0,"message":1})"),
            "invalid type: floating point `5.0`, expected u64");
  // A type error is reported even when another field is missing.
  EXPECT_EQ(refused(R"({"instanceId":null})"), "invalid type: null, expected a string");
}

// The largest unsigned 64-bit value is read exactly.
TEST(RelayEnvelope, EpochRange) {
  EXPECT_EQ(read(R"({"instanceId":"A","epoch":18446744073709551615,"message":1})").epoch,
            18446744073709551615u);
}

TEST(RelayEnvelope, ThreeElementArrayReadsLikeTheObject) {
  RelayEnvelope envelope = read(R"(["A", 7, {"z":true,"m":null}])");
  EXPECT_EQ(envelope.instance_id, "A");
  EXPECT_EQ(envelope.epoch, 7u);
  EXPECT_EQ(write_relay_envelope(envelope),
            R"({"instanceId":"A","epoch":7,"message":{"m":null,"z":true}})");
}

// Too few elements name the expected three; too many says fewer elements. An element's type error
// wins over either length error, as the last two rows show.
TEST(RelayEnvelope, ArrayLengths) {
  EXPECT_EQ(refused("[]"), "invalid length 0, expected struct RelayEnvelope with 3 elements");
  EXPECT_EQ(refused(R"(["A"])"), "invalid length 1, expected struct RelayEnvelope with 3 elements");
  EXPECT_EQ(refused(R"(["A", 5])"),
            "invalid length 2, expected struct RelayEnvelope with 3 elements");
  EXPECT_EQ(refused(R"(["A", 5, 1, 2])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(refused(R"([5, 5])"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(refused(R"(["A", "5", 1, 2])"), "invalid type: string \"5\", expected u64");
}

TEST(RelayEnvelope, OtherKinds) {
  EXPECT_EQ(refused("null"), "invalid type: null, expected struct RelayEnvelope");
  EXPECT_EQ(refused("\"A\""), "invalid type: string \"A\", expected struct RelayEnvelope");
  EXPECT_EQ(refused("1.5"), "invalid type: floating point `1.5`, expected struct RelayEnvelope");
  EXPECT_EQ(refused("false"), "invalid type: boolean `false`, expected struct RelayEnvelope");
}

// The quote and backslash in the id are escaped, the newline in the message is written as \n,
// whitespace is dropped, and 2.5 and -3 keep their form.
TEST(RelayEnvelope, WriteEscapesAndCompacts) {
  RelayEnvelope envelope{"in\"st\\", 18446744073709551615u,
                         Json::parse(R"( { "text" : "a\nb" , "n" : [ 1 , 2.5 , -3 ] } )")};
  EXPECT_EQ(write_relay_envelope(envelope),
            R"({"instanceId":"in\"st\\","epoch":18446744073709551615,)"
            R"("message":{"n":[1,2.5,-3],"text":"a\nb"}})");
}

}  // namespace
}  // namespace mirevo_web::pane_relay
