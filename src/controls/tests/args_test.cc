// The three commands' arguments: every argument of the wrong kind is the framework's
// invalid-argument failure naming the key and the command, before any gate or body runs.
#include <gtest/gtest.h>

#include "controls/commands.h"

namespace orvo_desktop::controls {
namespace {

using framework::Json;

// Sets the raw text and the parsed tree from the same literal, as an invocation carries both. The
// other fields keep their defaults, because only extraction runs here. The literal must be valid
// JSON, since parse throws otherwise.
framework::Invocation invocation(const std::string& name, const char* args) {
  framework::Invocation inv;
  inv.name = name;
  inv.args_text = args;
  inv.args = Json::parse(args);
  return inv;
}

// Brings three differently typed Results down to one shape, so that a single table can cover all
// the commands: nullopt means the arguments were extracted, and a string is the failure text. The
// extracted value is dropped. A name other than the first two is read as window_action.
std::optional<std::string> extraction_error(const std::string& name, const char* args) {
  auto inv = invocation(name, args);
  if (name == "floating") {
    auto r = floating_args(inv);
    return r ? std::nullopt : std::optional(r.error());
  }
  if (name == "window_theme") {
    auto r = window_theme_args(inv);
    return r ? std::nullopt : std::optional(r.error());
  }
  auto r = window_action_args(inv);
  return r ? std::nullopt : std::optional(r.error());
}

// Rows with an empty `why` must extract, and their key is unused. Floating's action is checked
// only for being a string, so "opened" gets through, whereas window_action already refuses an
// unknown name such as "minimize" here. Surplus keys are ignored.
TEST(ControlArguments, WrongKindsAreInvalidArgumentsNamingKeyAndCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
    std::string why;  // empty: extracted
  } cases[] = {
      {"floating", R"({"action":"open","roomId":"two words"})", "", ""},
      {"floating", R"({"action":"close","roomId":null})", "", ""},
      {"floating", R"({"action":"opened","other":5})", "", ""},  // reaches the body
      {"floating", R"({})", "action", "command floating missing required key action"},
      {"floating", R"({"action":42})", "action", "expected a string, got an integer"},
      {"floating", R"({"action":null})", "action", "expected a string, got null"},
      {"floating", R"({"action":["open"]})", "action", "expected a string, got an array"},
      {"floating", R"({"action":"open","roomId":5})", "roomId",
       "expected a string, got an integer"},
      {"floating", R"({"action":"open","roomId":{}})", "roomId",
       "expected a string, got an object"},
      {"floating", R"({"action":"open","roomId":false})", "roomId",
       "expected a string, got a boolean"},
      {"window_theme", R"({"dark":true})", "", ""},
      {"window_theme", R"({"dark":false,"x":1})", "", ""},
      {"window_theme", R"({})", "dark", "command window_theme missing required key dark"},
      {"window_theme", R"({"dark":"true"})", "dark", "expected a boolean, got a string"},
      {"window_theme", R"({"dark":1})", "dark", "expected a boolean, got an integer"},
      {"window_theme", R"({"dark":null})", "dark", "expected a boolean, got null"},
      {"window_action", R"({"action":"drag"})", "", ""},
      {"window_action", R"({"action":{"enter-cinema":null}})", "", ""},
      {"window_action", R"({})", "action", "command window_action missing required key action"},
      {"window_action", R"({"action":"minimize"})", "action",
       "unknown variant `minimize`, expected one of `drag`, `toggle-maximize`, `enter-cinema`, "
       "`exit-cinema`"},
      {"window_action", R"({"action":2})", "action",
       "invalid type: integer `2`, expected WindowAction"},
      {"window_action", R"({"action":{"drag":0}})", "action",
       "invalid type: integer `0`, expected no content for WindowAction `drag`"},
      {"window_action", R"({"action":{"drag":null,"exit-cinema":null}})", "action",
       "invalid length 2, expected WindowAction as a map with a single key"},
  };
  for (const auto& c : cases) {
    auto error = extraction_error(c.command, c.args);
    if (c.why.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.command << " " << c.args;
    } else {
      // The whole message is compared. For {"action":42} it is "invalid args `action` for command
      // `floating`: expected a string, got an integer". An unexpected success gives nullopt, which
      // is unequal to any string, so the row fails without reading an absent error.
      EXPECT_EQ(error, "invalid args `" + std::string(c.key) + "` for command `" + c.command +
                           "`: " + c.why)
          << c.args;
    }
  }
}

// The room id must come back as "a/b", not encoded, because floating_route does the encoding;
// encoding it at extraction too would double the escapes.
TEST(ControlArguments, ExtractedValuesAreThePagesOwn) {
  auto inv = invocation("floating", R"({"action":"open","roomId":"a/b"})");
  auto args = floating_args(inv);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value().action, "open");
  EXPECT_EQ(args.value().room_id, "a/b");
  auto absent = invocation("floating", R"({"action":"return"})");
  ASSERT_TRUE(floating_args(absent).ok());
  // This is the second extraction from the same Invocation, so the first must leave its arguments
  // in place.
  EXPECT_EQ(floating_args(absent).value().room_id, std::nullopt);
  auto theme = invocation("window_theme", R"({"dark":false})");
  // Here false is the extracted value and not a failure, which is why value() is tested and not
  // the Result.
  EXPECT_FALSE(window_theme_args(theme).value());
}

}  // namespace
}  // namespace orvo_desktop::controls
