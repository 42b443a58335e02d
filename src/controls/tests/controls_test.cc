/*
 * Checks the text and JSON helpers with tables of inputs and expected outputs, needing neither a
 * window nor a running task. Failing inputs are compared by their whole error text, so a change of
 * wording in the helpers breaks these tests too. The tests share no state and can run in any
 * order.
 */
#include "controls/controls.h"

#include <gtest/gtest.h>

namespace orvo_desktop::controls {
namespace {

using framework::Json;

// Covers separators, escapes, control bytes and multi-byte characters. The row with the NUL gives
// its length of 5 explicitly, because a string built from the bare literal would end at the NUL.
// "..." passes here unchanged although floating_route refuses it: the encoder only encodes, and
// the route decides what is allowed.
TEST(PathSegment, EncodesWhatWouldEndOrSplitTheSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"two words", "two%20words"},
      {"a/b", "a%2Fb"},
      {"back\\slash", "back%5Cslash"},
      {"100%", "100%25"},
      {"%20", "%2520"},  // an escape in the room id is text, not an escape
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xF0\x9F\x8E\xB5 room", "%F0%9F%8E%B5%20room"},
      {"q?x#y", "q%3Fx%23y"},
      {"<\"`{}^>", "%3C%22%60%7B%7D%5E%3E"},
      {"tab\tnew\nline\x7F", "tab%09new%0Aline%7F"},
      {std::string("nul\0!", 5), "nul%00!"},
      // Kept as they are: unreserved and sub-delimiter characters, and dots inside a word.
      {"Az09-._~!$&'()*+,;=:@[]|", "Az09-._~!$&'()*+,;=:@[]|"},
      {"...", "..."},
  };
  // The input is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// A row without a route expects a failure with the text in its last column. "%2E%2E" is accepted
// because its percent signs are encoded, giving "/%252E%252E" with no dots in it.
TEST(FloatingRoute, IsOneSegmentUnderTheRoot) {
  struct Case {
    std::string room;
    std::optional<std::string> route;
    std::string error;
  } cases[] = {
      {"two words", "/two%20words", ""},
      {"lobby", "/lobby", ""},
      {"a.b", "/a.b", ""},
      {".a.", "/.a.", ""},
      {"%2E%2E", "/%252E%252E", ""},
      {"", std::nullopt, "Room required"},
      {".", std::nullopt, "Invalid path"},
      {"..", std::nullopt, "Invalid path"},
      // The local server answers no path with two dots in a row, wherever they are.
      {"...", std::nullopt, "Invalid path"},
      {"a..b", std::nullopt, "Invalid path"},
      {"room..", std::nullopt, "Invalid path"},
      {"a/../b", std::nullopt, "Invalid path"},
  };
  for (const auto& c : cases) {
    auto r = floating_route(c.room);
    if (c.route) {
      // ASSERT ends the test here, so `value()` is never read from a failed result.
      ASSERT_TRUE(r.ok()) << c.room << ": " << r.error();
      EXPECT_EQ(r.value(), *c.route);
    } else {
      ASSERT_FALSE(r.ok()) << c.room;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Chains url_path and room_command as the "return" action does. An encoded slash stays "%2F" while
// a real one stays "/", so "a%2Fb" and "room/abc" remain different kinds of path.
TEST(ReturnToMain, SendsThePathWithoutLeadingSlashesStillEncoded) {
  struct Case {
    std::string url, command;
  } cases[] = {
      {"http://localhost:3018/two%20words", "room:two%20words"},
      {"http://localhost:3018/a%2Fb?x=1#top", "room:a%2Fb"},
      {"http://localhost:3018//double", "room:double"},
      {"http://localhost:3018/room/abc#frag", "room:room/abc"},
      {"http://localhost:3018", "room:"},
      {"http://localhost:3018?q", "room:"},
  };
  for (const auto& c : cases) EXPECT_EQ(room_command(url_path(c.url)), c.command) << c.url;
  // Checked directly because room_command strips leading slashes: "/" and an empty path would both
  // give "room:" in the table above.
  EXPECT_EQ(url_path("http://localhost:3018?q"), "/");
  EXPECT_EQ(url_path("http://localhost:3018/a%20b?x"), "/a%20b");
}

// Compares the complete script for both values, since the two classes must be switched together
// and in opposite directions.
TEST(TrayTheme, TogglesBothClassesOpposite) {
  EXPECT_EQ(tray_theme_script(true),
            "document.documentElement.classList.toggle('dark',true);"
            "document.documentElement.classList.toggle('theme-light',false);");
  EXPECT_EQ(tray_theme_script(false),
            "document.documentElement.classList.toggle('dark',false);"
            "document.documentElement.classList.toggle('theme-light',true);");
}

// The inputs are JSON texts, so R"("drag")" is a JSON string with its quotes. The rows cover both
// accepted forms, then unknown names, an object with content, objects with two members or none,
// and values of other types. The case "Drag" shows that names are matched exactly.
TEST(WindowActionReader, TakesTheTextOrAOneMemberObjectWithNullContent) {
  // The list of names that ends each unknown-variant message, in table order; adding an action
  // means extending it here.
  const std::string variants =
      "expected one of `drag`, `toggle-maximize`, `enter-cinema`, `exit-cinema`";
  struct Case {
    const char* json;
    std::optional<WindowAction> action;
    std::string error;
  } cases[] = {
      {R"("drag")", WindowAction::Drag, ""},
      {R"("toggle-maximize")", WindowAction::ToggleMaximize, ""},
      {R"("enter-cinema")", WindowAction::EnterCinema, ""},
      {R"("exit-cinema")", WindowAction::ExitCinema, ""},
      {R"({"drag":null})", WindowAction::Drag, ""},
      {R"({"exit-cinema":null})", WindowAction::ExitCinema, ""},
      {R"("minimize")", std::nullopt, "unknown variant `minimize`, " + variants},
      {R"("Drag")", std::nullopt, "unknown variant `Drag`, " + variants},
      {R"("")", std::nullopt, "unknown variant ``, " + variants},
      {R"({"minimize":null})", std::nullopt, "unknown variant `minimize`, " + variants},
      {R"({"drag":true})", std::nullopt,
       "invalid type: boolean `true`, expected no content for WindowAction `drag`"},
      {R"({"drag":{}})", std::nullopt,
       "invalid type: map, expected no content for WindowAction `drag`"},
      {R"({"drag":null,"exit-cinema":null})", std::nullopt,
       "invalid length 2, expected WindowAction as a map with a single key"},
      {R"({})", std::nullopt, "invalid length 0, expected WindowAction as a map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected WindowAction"},
      {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected WindowAction"},
      {R"(null)", std::nullopt, "invalid type: null, expected WindowAction"},
      {R"(["drag"])", std::nullopt, "invalid type: sequence, expected WindowAction"},
  };
  for (const auto& c : cases) {
    // Every row must be well-formed JSON: a malformed one would throw in the parser and never
    // reach the reader.
    auto r = read_window_action(Json::parse(c.json));
    if (c.action) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r.value(), *c.action) << c.json;
    } else {
      // A row without an action must fail; the assertion comes first so that `error()` is read
      // only from a failure.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// Writing and reading use the same table, so this round trip would hold even if the names were out
// of order with the enum. The reader test above is the one that ties each name to its action. A
// new enumerator has to be added to this list by hand.
TEST(WindowActionReader, ReadsBackEveryTextItWrites) {
  for (auto a : {WindowAction::Drag, WindowAction::ToggleMaximize, WindowAction::EnterCinema,
                 WindowAction::ExitCinema}) {
    auto r = read_window_action(Json(std::string(window_action_text(a))));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), a);
  }
}

// Labels are compared exactly, so a capital letter or a trailing space is enough to be refused, as
// is an empty label.
TEST(WindowActionCallers, OnlyThePlayerWindows) {
  EXPECT_TRUE(accepts_window_action("main"));
  EXPECT_TRUE(accepts_window_action("floating"));
  for (const char* label : {"tray", "Main", "", "floating "})
    EXPECT_FALSE(accepts_window_action(label)) << label;
}

}  // namespace
}  // namespace orvo_desktop::controls
