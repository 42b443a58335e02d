/*
 * Checks the path of a playback report and of the commands that go back to the page. JSON is read
 * into a NowPlaying, as an object or as a twelve-element array, and written back in one fixed
 * form. now_playing() gates a report and stores it under its window's label in NowPlayingStates;
 * send_player_command later consults that entry to choose between play-pause and resume. With no
 * player window the command waits in PendingCommands while the main window is opened. Fakes for
 * the window and the host record what reached them.
 */
#include "main/now_playing.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo_desktop {
namespace {

using framework::Json;

// A valid report holding all twelve fields. The malformed cases copy it and spoil one field, so it
// has to stay valid itself.
const char* kFull = R"({"roomId":"r1","roomName":"Room","title":"Song","publisher":"Band",
  "thumbnailUrl":"https://img/x.png","durationMs":180000,"positionMs":1234.5,
  "positionAt":1700000000000,"volume":55,"isPlaying":true,"canPlay":true,"canSkip":false})";

NowPlaying sample() { return read_now_playing(Json::parse(kFull)).value(); }

TEST(NowPlayingRead, ObjectFormReadsEveryField) {
  const NowPlaying s = sample();
  EXPECT_EQ(s.roomId, "r1");
  EXPECT_EQ(s.roomName, "Room");
  EXPECT_EQ(s.title, "Song");
  EXPECT_EQ(s.publisher, "Band");
  EXPECT_EQ(s.thumbnailUrl, "https://img/x.png");
  EXPECT_EQ(s.durationMs, 180000);
  EXPECT_EQ(s.positionMs, 1234.5);
  EXPECT_EQ(s.positionAt, 1700000000000.0);
  EXPECT_EQ(s.volume, 55);
  EXPECT_TRUE(s.isPlaying);
  EXPECT_TRUE(s.canPlay);
  EXPECT_FALSE(s.canSkip);
}

TEST(NowPlayingRead, NullAndMissingTextsAreAbsentAndOtherKeysIgnored) {
  auto r = read_now_playing(Json::parse(R"({"roomId":null,"durationMs":1,"positionMs":2,
    "positionAt":3,"volume":4,"isPlaying":false,"canPlay":true,"canSkip":true,"extra":[1]})"));
  ASSERT_TRUE(r) << r.error();
  const NowPlaying& s = r.value();
  // The first text is an explicit null and the other four are missing; both must end up as absent.
  EXPECT_FALSE(s.roomId);
  EXPECT_FALSE(s.roomName);
  EXPECT_FALSE(s.title);
  EXPECT_FALSE(s.publisher);
  EXPECT_FALSE(s.thumbnailUrl);
  EXPECT_EQ(s.positionAt, 3);
  EXPECT_TRUE(s.canSkip);
}

TEST(NowPlayingRead, ArrayFormOfTwelveInFieldOrder) {
  // Position decides the field here: index 0 is roomId, 2 title, 5 durationMs, 8 volume, 9
  // isPlaying and 10 canPlay. Reordering the fields would therefore change this form.
  auto r = read_now_playing(Json::parse(R"(["r",null,"t",null,null,1.5,2,3,4,true,false,true])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().roomId, "r");
  EXPECT_FALSE(r.value().roomName);
  EXPECT_EQ(r.value().title, "t");
  EXPECT_EQ(r.value().durationMs, 1.5);
  EXPECT_EQ(r.value().volume, 4);
  EXPECT_TRUE(r.value().isPlaying);
  EXPECT_FALSE(r.value().canPlay);
}

TEST(NowPlayingRead, MalformedReportsFailWithTheirReason) {
  Json missing_can_skip = Json::parse(kFull);
  missing_can_skip.erase("canSkip");
  Json missing_duration = Json::parse(kFull);
  missing_duration.erase("durationMs");
  Json volume_text = Json::parse(kFull);
  volume_text["volume"] = "50";
  Json title_number = Json::parse(kFull);
  title_number["title"] = 7;
  Json playing_number = Json::parse(kFull);
  playing_number["isPlaying"] = 1;
  Json position_null = Json::parse(kFull);
  position_null["positionMs"] = nullptr;
  // An array of eleven or thirteen valid elements fails with its length, while one of twelve with
  // a text at index 7 fails with that element's type. Messages are compared whole.
  const struct {
    const char* name;
    Json input;
    const char* error;
  } cases[] = {
      {"missing boolean", missing_can_skip, "missing field `canSkip`"},
      {"missing number", missing_duration, "missing field `durationMs`"},
      {"number as text", volume_text, "invalid type: string \"50\", expected f64"},
      {"text as number", title_number, "invalid type: integer `7`, expected a string"},
      {"boolean as number", playing_number, "invalid type: integer `1`, expected a boolean"},
      {"number as null", position_null, "invalid type: null, expected f64"},
      {"eleven elements", Json::parse(R"([null,null,null,null,null,1,2,3,4,true,true])"),
       "invalid length 11, expected struct NowPlaying with 12 elements"},
      {"thirteen elements", Json::parse(R"([null,null,null,null,null,1,2,3,4,true,true,true,0])"),
       "invalid length 13, expected struct NowPlaying with 12 elements"},
      {"wrong element", Json::parse(R"([null,null,null,null,null,1,2,"3",4,true,true,true])"),
       "invalid type: string \"3\", expected f64"},
      {"a string", Json("playing"), "invalid type: string \"playing\", expected struct NowPlaying"},
      {"null", Json(nullptr), "invalid type: null, expected struct NowPlaying"},
      {"a number", Json(3), "invalid type: integer `3`, expected struct NowPlaying"},
  };
  for (const auto& c : cases) {
    auto r = read_now_playing(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(NowPlayingWrite, AllTwelveKeysInOrderWithNulls) {
  NowPlaying s;
  s.title = "A \"quoted\" \xC3\xA9";
  s.durationMs = 180000;
  s.positionMs = 0.1;
  s.positionAt = 1700000000123;
  // JSON has no NaN, so the number is written as null. The reader refuses a null number, so such a
  // report cannot be read back.
  s.volume = std::numeric_limits<double>::quiet_NaN();
  s.canPlay = true;
  // The expected text is split around the two UTF-8 bytes because a raw string would take their
  // escapes literally. Fields left unset show their defaults, and 180000 carries no decimal point.
  EXPECT_EQ(write_now_playing(s),
            R"({"roomId":null,"roomName":null,"title":"A \"quoted\" )"
            "\xC3\xA9"
            R"(","publisher":null,"thumbnailUrl":null,"durationMs":180000,"positionMs":0.1,)"
            R"("positionAt":1700000000123,"volume":null,"isPlaying":false,"canPlay":true,)"
            R"("canSkip":false})");
}

TEST(NowPlayingWrite, NumbersAreShortestAndReadBack) {
  const double values[] = {0.1 + 0.2, 1e21, -0.0, 5e-324, 1.7976931348623157e308, 1234.5};
  for (double v : values) {
    NowPlaying s;
    s.positionMs = v;
    const std::string text = write_now_playing(s);
    // Works because the untouched numbers have finite defaults; a null among them would make this
    // read fail.
    auto back = read_now_playing(Json::parse(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back.value().positionMs, v) << text;
  }
  NowPlaying s;
  s.positionMs = 0.1 + 0.2;
  s.durationMs = std::numeric_limits<double>::infinity();
  const Json written = Json::parse(write_now_playing(s));
  // 0.1 + 0.2 is not the double nearest to 0.3, so shortening it to 0.3 would lose the value;
  // 0.30000000000000004 is the shortest text that reads back equal.
  EXPECT_NE(write_now_playing(s).find("\"positionMs\":0.30000000000000004,"), std::string::npos);
  EXPECT_TRUE(written["durationMs"].is_null());
}

TEST(NowPlayingWrite, RoundTripsAFullReport) {
  const NowPlaying s = sample();
  auto back = read_now_playing(Json::parse(write_now_playing(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), s);
}

TEST(PageCommandScript, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string text;
    std::string detail;
  } cases[] = {
      {"play-pause", R"("play-pause")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("x\x1fy\x01") + std::string(1, '\0'), R"("x\u001fy\u0001\u0000")"},
      {"room:caf\xC3\xA9 \xE2\x9C\x93/<>'", "\"room:caf\xC3\xA9 \xE2\x9C\x93/<>'\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_command_script(c.text),
              "window.dispatchEvent(new CustomEvent('orvo-command',{detail:" + c.detail + "}))");
  }
}

// Shares no base class with a real window: send_page_command takes it for its evaluate_script
// member.
struct FakeWindow {
  std::vector<std::string> scripts;
  framework::Result<void> evaluate_script(std::string s) {
    scripts.push_back(std::move(s));
    return framework::fail("webview gone");  // failures are ignored
  }
};

TEST(PageCommandScript, SendEvaluatesTheScriptAndIgnoresFailure) {
  FakeWindow w;
  send_page_command(w, "next");
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.scripts[0], page_command_script("next"));
}

// A running application reduced to what player commands touch.
class FakeHost : public PlayerHost {
 public:
  std::optional<std::string> player;
  std::vector<std::pair<std::string, std::string>> sent;
  int main_opened = 0;
  // Must point at the test's queue whenever a command can arrive without a player window, as
  // show_main_window dereferences it.
  PendingCommands* pending = nullptr;

  std::optional<std::string> player_window_label() override { return player; }
  void send_page_command(const std::string& label, const std::string& text) override {
    sent.emplace_back(label, text);
  }
  void show_main_window() override {
    // By the time "main" is asked to open, the text must already be queued.
    EXPECT_FALSE(pending->snapshot().empty());
    ++main_opened;
  }
};

class PlayerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { host.pending = &pending; }
  void report(const std::string& label, std::optional<std::string> room) {
    NowPlaying s;
    s.roomId = std::move(room);
    states.store(label, s);
  }
  FakeHost host;
  PendingCommands pending;
  NowPlayingStates states;
};

TEST_F(PlayerCommandTest, PlayPauseBecomesResumeOutsideARoom) {
  const struct {
    const char* name;
    bool report;
    std::optional<std::string> room;
    const char* delivered;
  } cases[] = {
      {"in a room", true, "r1", "play-pause"},
      {"report without room", true, std::nullopt, "resume"},
      {"no report", false, std::nullopt, "resume"},
  };
  for (const auto& c : cases) {
    // Fresh state per case keeps one case's report from answering for the next. `h.pending` may
    // stay null, because with a player label set show_main_window is not reached.
    NowPlayingStates fresh;
    FakeHost h;
    h.player = "main";
    if (c.report) {
      NowPlaying s;
      s.roomId = c.room;
      fresh.store("main", s);
    }
    // With room r1 in `fresh`, play-pause passes unchanged; with no room or no report it becomes
    // resume. The next command is not rewritten in any of the cases.
    send_player_command(h, pending, fresh, "play-pause");
    send_player_command(h, pending, fresh, "next");
    ASSERT_EQ(h.sent.size(), 2u) << c.name;
    EXPECT_EQ(h.sent[0], (std::pair<std::string, std::string>{"main", c.delivered})) << c.name;
    EXPECT_EQ(h.sent[1].second, "next") << c.name;
    EXPECT_EQ(h.main_opened, 0);
  }
  EXPECT_TRUE(pending.snapshot().empty());
}

TEST_F(PlayerCommandTest, LooksOnlyAtThePlayerWindowsReport) {
  host.player = "floating";
  report("main", "r1");
  // So far main alone has reported, and in a room, but the player is `floating`, so this becomes
  // resume; its own report below turns the second result into play-pause.
  send_player_command(host, pending, states, "play-pause");
  report("floating", "r2");
  send_player_command(host, pending, states, "play-pause");
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0], (std::pair<std::string, std::string>{"floating", "resume"}));
  EXPECT_EQ(host.sent[1], (std::pair<std::string, std::string>{"floating", "play-pause"}));
}

TEST_F(PlayerCommandTest, WithoutPlayerWindowQueuesInOrderAndOpensMain) {
  report("main", "r1");  // a stale entry must not matter while no window exists
  send_player_command(host, pending, states, "play-pause");
  send_player_command(host, pending, states, "next");
  EXPECT_TRUE(host.sent.empty());
  // Each command asks for the main window, even when the previous one already did.
  EXPECT_EQ(host.main_opened, 2);

  std::vector<std::string> delivered;
  pending.drain([&](const std::string& t) { delivered.push_back(t); });
  EXPECT_EQ(delivered, (std::vector<std::string>{"resume", "next"}));
  delivered.clear();
  // Draining empties the queue, so a second drain delivers nothing and no command runs twice.
  pending.drain([&](const std::string& t) { delivered.push_back(t); });
  EXPECT_TRUE(delivered.empty());
}

TEST(PlayerNowPlaying, OnlyThePlayerWindowsEntryWithARoom) {
  NowPlayingStates states;
  NowPlaying in_room;
  in_room.roomId = "r";
  NowPlaying no_room;
  states.store("main", in_room);
  EXPECT_EQ(player_now_playing(std::nullopt, states), nullptr);
  auto got = player_now_playing("main", states);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->roomId, "r");
  EXPECT_EQ(player_now_playing("floating", states), nullptr);
  states.store("floating", no_room);
  EXPECT_EQ(player_now_playing("floating", states), nullptr);
}

class NowPlayingCommandTest : public ::testing::Test {
 protected:
  framework::CommandResult call(const std::string& label, const NowPlaying& s) {
    // The gate is read when now_playing calls it, so a test sets `gate` beforehand;
    // default-constructed it lets the report pass.
    return now_playing([this]() -> framework::Result<void> { return gate; }, label, s, states,
                       [this] { ++refreshed; });
  }
  framework::Result<void> gate;
  NowPlayingStates states;
  int refreshed = 0;
};

TEST_F(NowPlayingCommandTest, StoresChangedReportsAndRefreshesOnlyOnChange) {
  NowPlaying s = sample();
  auto r = call("main", s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(refreshed, 1);
  // Kept to compare identity: the same pointer later means that the entry was not replaced.
  auto first = states.get("main");

  ASSERT_TRUE(call("main", s));
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(states.get("main"), first) << "an equal report must not replace the entry";

  // A change of 1 in a single field is enough to count as a new report.
  s.positionAt += 1;
  ASSERT_TRUE(call("main", s));
  EXPECT_EQ(refreshed, 2);
  EXPECT_NE(states.get("main"), first);
  EXPECT_EQ(first->positionAt + 1, states.get("main")->positionAt) << "entries are never edited";

  // The same report under another label is new there, as equality is judged per window.
  ASSERT_TRUE(call("floating", s));
  EXPECT_EQ(refreshed, 3);
  states.remove("main");
  EXPECT_EQ(states.get("main"), nullptr);
}

TEST_F(NowPlayingCommandTest, GatesComeFirst) {
  // The tray label would fail as well, so getting the origin error shows that the gate is asked
  // first.
  gate = framework::fail("Untrusted desktop origin");
  auto r = call("tray", sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Untrusted desktop origin");

  gate = {};
  r = call("tray", sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The tray does not play");
  // A refusal must leave no trace: neither an entry nor a refresh.
  EXPECT_EQ(states.get("tray"), nullptr);
  EXPECT_EQ(refreshed, 0);
}

}  // namespace
}  // namespace orvo_desktop
