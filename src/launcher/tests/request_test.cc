/*
 * Checks the parser for launcher words, the JSON built from a parsed request, the tests applied to
 * an answer, and the path of the launcher socket. Nearly every test walks a table of cases and
 * prints the input on a mismatch, so a new rule usually means a new row. Nothing here opens a
 * socket or reads the real environment: words, JSON text and home directories are all passed in as
 * values. JSON output is compared as exact text, so member order and spacing count.
 */
#include "launcher/request.h"

#include <gtest/gtest.h>

namespace orvo_desktop::launcher {
namespace {

using Words = std::vector<std::string>;

std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

// "é" is two bytes in UTF-8: limits count bytes, not characters.
std::string two_byte_chars(std::size_t n) {
  std::string s;
  // The escapes spell out the two bytes, so the length does not depend on how the source is
  // encoded: n = 512 gives 1024 bytes.
  for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

TEST(ParseLauncherArgs, AcceptsTheGrammar) {
  struct Case {
    Words words;
    LauncherRequest expected;
  };
  // Length rows sit exactly on the largest accepted size: 1024 bytes for a query, 64 for an item
  // and 4096 for an add. The 512 two-byte characters also come to 1024 bytes.
  const std::vector<Case> cases = {
      {{"status"}, StatusRequest{}},
      {{"skip"}, SkipRequest{}},
      {{"search", "lofi"}, SearchRequest{"lofi", std::nullopt}},
      {{"search", "lofi beats", "youtube"}, SearchRequest{"lofi beats", "youtube"}},
      {{"search", "x", "soundcloud"}, SearchRequest{"x", "soundcloud"}},
      {{"search", bytes(1024)}, SearchRequest{bytes(1024), std::nullopt}},
      {{"search", two_byte_chars(512)}, SearchRequest{two_byte_chars(512), std::nullopt}},
      {{"item", bytes(64)}, ItemRequest{bytes(64)}},
      {{"add", bytes(4096)}, AddRequest{bytes(4096)}},
      {{"add", "https://example.test/v?x=1"}, AddRequest{"https://example.test/v?x=1"}},
      // Texts are taken as they are: no trimming.
      {{"add", "  spaced  "}, AddRequest{"  spaced  "}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_launcher_args(c.words);
    // Stops the test before value() is read from a failed parse. Reading words[0] is fine here
    // because each accepted row has at least one word.
    ASSERT_TRUE(parsed.ok()) << c.words[0] << " / " << c.words.size();
    EXPECT_EQ(parsed.value(), c.expected) << c.words[0];
  }
}

TEST(ParseLauncherArgs, RefusesEverythingElseWithTheUsageText) {
  // The length rows are just over the limits: 1025, 65 and 4097 bytes. 33 two-byte characters are
  // 66 bytes, so an item is refused although it has fewer than 64 characters. Command and provider
  // names must match in case, and surplus words are refused, not ignored.
  const std::vector<Words> cases = {
      {},
      {"SKIP"},
      {"Status"},
      {"status", "now"},
      {"skip", "1"},
      {"search"},
      {"search", ""},
      {"search", "lofi", "beats"},
      {"search", "lofi", "YouTube"},
      {"search", "lofi", "youtube", "more"},
      {"search", bytes(1025)},
      {"search", two_byte_chars(1024)},
      {"search", bytes(1025), "youtube"},
      {"item", ""},
      {"item", bytes(65)},
      {"item", two_byte_chars(33)},
      {"add"},
      {"add", ""},
      {"add", bytes(4097)},
      {"add", "a", "b"},
      {"play"},
      {""},
  };
  for (const auto& words : cases) {
    auto parsed = parse_launcher_args(words);
    // The first row has no words at all, so words[0] must not be touched there; the last row has
    // one word that is empty.
    ASSERT_FALSE(parsed.ok()) << (words.empty() ? "<none>" : words[0]) << " / " << words.size();
    EXPECT_EQ(parsed.error(), kLauncherUsage);
  }
}

TEST(ParseLauncherArgs, UsageTextIsExact) {
  EXPECT_EQ(kLauncherUsage.size(), 93u);
  EXPECT_EQ(kLauncherUsage,
            "Use --launcher status, search <query> [youtube|soundcloud], add <result ID or link>, "
            "or skip.");
}

TEST(LauncherJson, RequestsKeepTheirMemberOrder) {
  // An absent provider leaves its member out altogether; it is not written as null. Quotes inside
  // a value must come out escaped.
  const std::vector<std::pair<LauncherRequest, std::string>> cases = {
      {StatusRequest{}, R"({"action":"status"})"},
      {SearchRequest{"lofi", std::nullopt}, R"({"action":"search","query":"lofi"})"},
      {SearchRequest{"lofi", "youtube"},
       R"({"action":"search","query":"lofi","provider":"youtube"})"},
      {ItemRequest{"r1"}, R"({"action":"item","id":"r1"})"},
      {AddRequest{"a \"b\""}, R"({"action":"add","value":"a \"b\""})"},
      {SkipRequest{}, R"({"action":"skip"})"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(launcher_request_json(request).dump(), expected);
  }
}

TEST(LauncherJson, MessageHasIdRoomExpiryAndCommandInOrder) {
  // The id is the largest unsigned 32-bit value and the expiry needs more than 32 bits, so a
  // signed or narrower conversion on the way to JSON would change the text.
  LauncherMessage message{4294967295u, "room-7", 1700000015123ull,
                          SearchRequest{"lofi", "soundcloud"}};
  EXPECT_EQ(launcher_message_json(message).dump(),
            R"({"id":4294967295,"roomId":"room-7","expiresAt":1700000015123,)"
            R"("command":{"action":"search","query":"lofi","provider":"soundcloud"}})");
}

TEST(LauncherJson, FailureObjectAndWhatCountsAsFailure) {
  EXPECT_EQ(compact_json(failure_object("x")), R"({"error":"x"})");
  struct Case {
    const char* json;
    bool failure;
  };
  // What counts is an "error" member at the top of an object, whatever its value, null included.
  // The same word as an array element or a bare string is ordinary data.
  const std::vector<Case> cases = {
      {R"({"error":"x"})", true},
      {R"({"error":null,"items":[]})", true},
      {R"({"errors":"x"})", false},
      {R"(["error"])", false},
      {R"("error")", false},
      {"null", false},
      {"{}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_failure(framework::Json::parse(c.json)), c.failure) << c.json;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(LauncherJson, MeasuresNestingWithoutRecursing) {
  struct Case {
    std::string json;
    std::size_t limit;
    bool deeper;
  };
  // A scalar has depth 0 and each array or object around it adds one. In {"a":[1],"b":{"c":[]}}
  // the deepest path is object, object, array, which is 3 and so over a limit of 2. Depth equal to
  // the limit is still accepted.
  const std::vector<Case> cases = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {R"({"a":[1],"b":{}})", 2, false},
      {R"({"a":[1],"b":{"c":[]}})", 2, true},
      {nested(kMaxAnswerDepth), kMaxAnswerDepth, false},
      {nested(kMaxAnswerDepth + 1), kMaxAnswerDepth, true},
      {nested(60000), kMaxAnswerDepth, true},
  };
  for (const auto& c : cases) {
    // The failure message is cut to 40 characters because the largest case is 120000 characters
    // long.
    EXPECT_EQ(nested_deeper_than(framework::Json::parse(c.json), c.limit), c.deeper)
        << c.json.substr(0, 40) << " / " << c.limit;
    // The same answer is required for nlohmann's order-keeping JSON type.
    EXPECT_EQ(nested_deeper_than(nlohmann::ordered_json::parse(c.json), c.limit), c.deeper);
  }
}

TEST(LauncherSocketPath, FollowsTheDataDirectoryRules) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt xdg;
    Opt home;
    Opt user_db;
    Opt expected;  // nullopt: the missing-directory failure
  };
  // Precedence runs from an absolute XDG data directory to an absolute home, then an absolute user
  // database entry. Relative or empty values are passed over as if unset, and a trailing slash
  // must not double the separator.
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/db", "/x/data/app.orvo.desktop/cli/orvo.sock"},
      {"/x/data/", "/home/u", "/db", "/x/data/app.orvo.desktop/cli/orvo.sock"},
      {"relative/data", "/home/u", "/db", "/home/u/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {"", "/home/u", "/db", "/home/u/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {std::nullopt, "/home/u", "/db", "/home/u/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {std::nullopt, "", "/db", "/db/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {std::nullopt, std::nullopt, "/db", "/db/.local/share/app.orvo.desktop/cli/orvo.sock"},
      // A relative HOME would make the path depend on the working directory of each process:
      // the client and the application could look in two places.
      {std::nullopt, "home/u", "/db", "/db/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {"rel", ".", "/db", "/db/.local/share/app.orvo.desktop/cli/orvo.sock"},
      {std::nullopt, "home/u", "db", std::nullopt},
      {"rel", "", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    bool asked_db = false;
    // The config directory is given a value that appears in no expected path, so using it by
    // mistake would show up.
    framework::HomeSources sources{.xdg_config_home = "/unused",
                                   .xdg_data_home = c.xdg,
                                   .home = c.home,
                                   .user_database_home = [&] {
                                     asked_db = true;
                                     return c.user_db;
                                   }};
    auto path = launcher_socket_path(sources);
    if (c.expected) {
      ASSERT_TRUE(path.ok()) << *c.expected;
      EXPECT_EQ(path.value(), *c.expected);
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error(), kMissingDataDir);
    }
    // The user database is only a fallback for a missing or relative HOME.
    if (c.home && !c.home->empty() && c.home->front() == '/') {
      EXPECT_FALSE(asked_db);
    }
  }
}

// The application's other directories and the socket come from one resolver: whatever the
// environment, the socket sits in the application's data directory.
TEST(LauncherSocketPath, LivesInTheApplicationsDataDirectory) {
  // The absolute home is used directly, while the relative and empty ones fall through to "/db",
  // so both resolvers are compared on either route.
  for (const char* home : {"/home/u", "relative", ""}) {
    framework::HomeSources sources{
        .xdg_config_home = std::nullopt,
        .xdg_data_home = std::nullopt,
        .home = home,
        .user_database_home = [] { return std::optional<std::string>("/db"); }};
    auto data = framework::data_dir(sources);
    auto path = launcher_socket_path(sources);
    ASSERT_TRUE(data.ok() && path.ok()) << home;
    EXPECT_EQ(path.value(), (data.value() / "cli/orvo.sock").string()) << home;
  }
}

}  // namespace
}  // namespace orvo_desktop::launcher
