/*
 * Gives raw page messages to the envelope reader and checks what it accepts, refuses or flags. A
 * message is put together from the prefix for a token and the rest of a JSON object, so the token
 * and the body can be made wrong independently. The limits on size and nesting are tried at their
 * exact edges, and references to channels are checked by a table of texts.
 */
#include "framework/envelope.h"

#include "framework/channel.h"
#include "framework/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo_desktop::framework {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The prefix already opens the JSON object, so rest holds the remaining members and the closing
// brace.
std::string with_token(const std::string& token, const std::string& rest) {
  return page_message_prefix(token) + rest;
}

TEST(PageMessage, ReadsHelloPollAndInvokeOfTheCurrentDocument) {
  // Hello is accepted against an empty token, unlike the poll and invoke below, which carry the
  // document's token.
  auto hello = read_page_message(kHelloMessage, "");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, PageMessage::Kind::Hello);

  auto poll = read_page_message(with_token(kToken, R"("kind":"poll"})"), kToken);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->kind, PageMessage::Kind::Poll);

  auto invoke = read_page_message(
      with_token(kToken, R"("kind":"invoke","name":"settings","args":"{\"b\":1,\"a\":[2]}"})"),
      kToken);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, PageMessage::Kind::Invoke);
  EXPECT_EQ(invoke->name, "settings");
  // The text keeps the page's own member order, b before a, while args is compared as a parsed
  // value.
  EXPECT_EQ(invoke->args_text, R"({"b":1,"a":[2]})");
  EXPECT_EQ(invoke->args, Json::parse(R"({"a":[2],"b":1})"));
  EXPECT_FALSE(invoke->args_too_deep);
}

// An empty expected token matches nothing here, even an invoke built with that same empty token.
// The token also has to stand in the prefix: valid JSON that carries the right token after kind is
// refused.
TEST(PageMessage, RefusesWhatDoesNotCarryTheTokenOrDoesNotFit) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string invoke = R"("kind":"invoke","name":"settings","args":"{}"})";
  struct Case {
    const char* what;
    std::string raw;
    std::string token;
  } cases[] = {
      {"no document armed yet", with_token("", invoke), ""},
      {"another document's token", with_token(other, invoke), kToken},
      {"a token prefix only", with_token(kToken.substr(0, 16), invoke), kToken},
      {"the token later in the text",
       R"({"kind":"invoke","token":")" + kToken + R"(","name":"settings","args":"{}"})", kToken},
      {"kind not a string", with_token(kToken, R"("kind":5,"name":"settings","args":"{}"})"),
       kToken},
      {"kind missing", with_token(kToken, R"("name":"settings","args":"{}"})"), kToken},
      {"unknown kind", with_token(kToken, R"("kind":"hello"})"), kToken},
      {"name not a string", with_token(kToken, R"("kind":"invoke","name":[],"args":"{}"})"),
       kToken},
      {"args not a string", with_token(kToken, R"("kind":"invoke","name":"x","args":{}})"), kToken},
      {"args missing", with_token(kToken, R"("kind":"invoke","name":"x"})"), kToken},
      {"not JSON after the token", with_token(kToken, "\"kind\":\"poll\""), kToken},
      {"nested envelope", with_token(kToken, R"("kind":"poll","x":[[1]]})"), kToken},
      {"hello with trailing bytes", std::string(kHelloMessage) + " ", ""},
      {"empty", "", kToken},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_page_message(c.raw, c.token)) << c.what;
}

TEST(PageMessage, RefusesAnOversizedMessageUnreadAndReadsOneJustBelow) {
  const std::string head = R"("kind":"invoke","name":"cast_send","args":"{\"message\":\")";
  const std::string tail = R"(\"}"})";
  const std::string prefix = page_message_prefix(kToken);
  std::string fits = prefix + head;
  // The filler takes exactly the room that prefix, head and tail leave, which makes the message
  // kMaxPageMessageBytes long, the largest size still read.
  fits += std::string(kMaxPageMessageBytes - fits.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxPageMessageBytes);
  auto read = read_page_message(fits, kToken);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "cast_send");

  // One byte more is refused before it is parsed: its body would not even be JSON.
  std::string over = prefix + std::string(kMaxPageMessageBytes - prefix.size() + 1, '[');
  EXPECT_FALSE(read_page_message(over, kToken));
}

TEST(PageMessage, ArgumentsNestedPastTheLimitAreFlaggedAndLeftUnread) {
  // The brackets are balanced and go one level past the limit, so depth is the only reason left
  // for the flag.
  std::string deep =
      std::string(kMaxArgumentDepth + 1, '[') + std::string(kMaxArgumentDepth + 1, ']');
  auto read = read_page_message(
      with_token(kToken, R"("kind":"invoke","name":"x","args":")" + deep + "\"}"), kToken);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->args_too_deep);
  // The message itself is still accepted: the caller gets the flag and an empty object in place of
  // the arguments.
  EXPECT_EQ(read->args, Json::object());
  auto not_object = read_page_message(
      with_token(kToken, R"("kind":"invoke","name":"x","args":"[1,2]"})"), kToken);
  ASSERT_TRUE(not_object);
  // Arguments that are valid JSON but no object, here an array, also come out as an empty object.
  EXPECT_EQ(not_object->args, Json::object());
}

// The digit count is bounded: nine digits are read, while ten are refused even where the number,
// 1234567890, would fit in 32 bits.
TEST(ChannelReference, ReadsOnlyThePrefixAndADecimalId) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"__ORVO_CHANNEL__:7", 7u},
      {"__ORVO_CHANNEL__:123456789", 123456789u},
      {"__ORVO_CHANNEL__:1234567890", std::nullopt},
      {"__ORVO_CHANNEL__:", std::nullopt},
      {"__ORVO_CHANNEL__:-1", std::nullopt},
      {"__ORVO_CHANNEL__:1a", std::nullopt},
      {"__TEST_CHANNEL__:1", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_reference_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace orvo_desktop::framework
