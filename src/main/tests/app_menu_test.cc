/*
 * Checks the application menus from their construction to the handling of a chosen entry. The
 * menus are built once per test and compared as lines of text; a room report is turned into a word
 * of flags, and a sequence of such words is applied to real entries while an observer logs the
 * calls they receive. Routing is tested apart from the menus, with a host that records what it is
 * asked to do. The logs are compared whole, so a surplus call or a changed order fails as well as
 * a missing call.
 */
#include "main/app_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo_desktop {
namespace {

using framework::MenuItem;
using framework::MenuItemObserver;
using framework::MenuItemPtr;
using framework::StandardItem;

// Writes one entry as "id|label|accelerator|enabled", a standard one by its kind.
std::string describe(const MenuItemPtr& item) {
  // A standard entry is described by its kind alone. The names are indexed by the enum's numeric
  // value, so they must stay in the order of StandardItem and cover each value used in a menu.
  if (item->kind() == MenuItem::Kind::Standard) {
    static const char* names[] = {"separator",  "quit",       "close-window", "undo",
                                  "redo",       "cut",        "copy",         "paste",
                                  "select-all", "fullscreen", "minimize",     "maximize"};
    return std::string("standard ") + names[static_cast<int>(item->standard_item())];
  }
  std::string accel;
  // Modifiers come out in the fixed order S, A, C, so Ctrl+Alt+N reads "A-C-n". An entry without
  // an accelerator leaves the field empty, as in "orvo-app-about|About Orvo||on".
  if (const auto& a = item->accelerator())
    accel = std::string(a->shift ? "S-" : "") + (a->alt ? "A-" : "") + (a->control ? "C-" : "") +
            a->key;
  return item->id() + "|" + item->label() + "|" + accel + "|" + (item->enabled() ? "on" : "off");
}

TEST(AppMenu, TheEightMenusHoldTheirEntriesInOrderWithTheirStartStates) {
  AppMenuState state;
  auto menus = build_app_menus(state);
  ASSERT_TRUE(menus) << menus.error();
  std::vector<std::string> got;
  for (const auto& menu : menus.value()) {
    got.push_back("# " + menu->label());
    for (const auto& item : menu->children()) got.push_back(describe(item));
  }
  // Some labels, such as "Play (Space)", name a key in their text while the accelerator field is
  // empty. The entries that start "off" are the twelve room entries and "orvo-app-next".
  const std::vector<std::string> want = {
      "# Orvo",
      "orvo-app-about|About Orvo||on",
      "orvo-app-check-updates|Check for Updates\u2026||on",
      "standard separator",
      "orvo-app-settings|Settings\u2026|C-comma|on",
      "standard separator",
      "standard quit",
      "# File",
      "orvo-app-create|New Room|C-n|on",
      "orvo-app-generate|Generate Room with AI\u2026|A-C-n|on",
      "standard separator",
      "orvo-app-library|Library|C-l|on",
      "orvo-app-search|Find\u2026|C-f|on",
      "standard separator",
      "standard close-window",
      "# Edit",
      "standard undo",
      "standard redo",
      "standard separator",
      "standard cut",
      "standard copy",
      "standard paste",
      "standard select-all",
      "# View",
      "orvo-app-sidebar|Toggle Sidebar|S-C-l|on",
      "standard separator",
      "orvo-app-inspector-queue|Up Next|A-C-1|off",
      "orvo-app-inspector-chat|Chat|A-C-2|off",
      "orvo-app-inspector-people|People|A-C-3|off",
      "orvo-app-inspector|Toggle Inspector|A-C-0|off",
      "standard separator",
      "orvo-app-back|Back|C-bracketleft|on",
      "orvo-app-forward|Forward|C-bracketright|on",
      "standard separator",
      "standard fullscreen",
      "# Controls",
      "orvo-app-play-pause|Play (Space)||on",
      "orvo-app-next|Next (Ctrl+\u2192)||off",
      "standard separator",
      "orvo-app-volume-up|Volume Up (Ctrl+\u2191)||off",
      "orvo-app-volume-down|Volume Down (Ctrl+\u2193)||off",
      "orvo-app-mute|Mute (Ctrl+Alt+\u2193)||off",
      "standard separator",
      "orvo-app-resume|Resume Last Room|S-C-p|on",
      "# Room",
      "orvo-app-add|Add to Queue\u2026|C-k|off",
      "orvo-app-copy-link|Copy Room Link|S-C-c|off",
      "orvo-app-share|Share Room\u2026||off",
      "standard separator",
      "orvo-app-favourite|Favourite|C-d|off",
      "orvo-app-room-settings|Room Settings\u2026|S-C-comma|off",
      "# Window",
      "standard minimize",
      "standard maximize",
      "standard separator",
      "# Help",
      "orvo-app-help|Orvo Help||on",
      "orvo-app-release-notes|Release Notes||on",
  };
  EXPECT_EQ(got, want);

  // The room entries switch together, and their order here is the order in which the refresh test
  // expects their calls. Next is not among them because it follows its own flag.
  std::vector<std::string> room;
  for (const auto& item : state.room_items) room.push_back(item->id());
  EXPECT_EQ(room, (std::vector<std::string>{
                      "orvo-app-inspector-queue", "orvo-app-inspector-chat",
                      "orvo-app-inspector-people", "orvo-app-inspector", "orvo-app-volume-up",
                      "orvo-app-volume-down", "orvo-app-mute", "orvo-app-add", "orvo-app-copy-link",
                      "orvo-app-share", "orvo-app-favourite", "orvo-app-room-settings"}));
  EXPECT_EQ(state.play_pause->id(), "orvo-app-play-pause");
  EXPECT_EQ(state.next->id(), "orvo-app-next");
  EXPECT_EQ(state.resume->id(), "orvo-app-resume");
}

// Gives a report with a room id and the three flags that matter to the menus; the other fields
// stay as NowPlaying starts them.
NowPlaying in_room(bool playing, bool can_play, bool can_skip) {
  NowPlaying n;
  n.roomId = "r";
  n.isPlaying = playing;
  n.canPlay = can_play;
  n.canSkip = can_skip;
  return n;
}

// The rows show one flag in each byte, from the lowest: in a room, playing, can play, can skip.
// Playing and able to play but not to skip gives 0x1 + 0x100 + 0x10000 = 0x00010101. Without a
// report only the can-play flag is set, which agrees with Play starting enabled outside a room.
TEST(AppMenuFlags, WordFromThePlayerWindowsRoomReport) {
  struct Case {
    std::optional<NowPlaying> report;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, 0x10000},
      {in_room(false, false, false), 0x00000001},
      {in_room(true, true, false), 0x00010101},
      {in_room(false, true, true), 0x01010001},
      {in_room(true, false, true), 0x01000101},
      {in_room(true, true, true), 0x01010101},
  };
  // A missing report is passed as a null pointer. The expected word is added to the failure
  // message in hexadecimal, where the separate flags can be read.
  for (const auto& c : cases)
    EXPECT_EQ(app_menu_flags(c.report ? &*c.report : nullptr), c.want) << std::hex << c.want;
}

// Records every label and enabled call on the entries, as "id label|enabled value".
class CallLog final : public MenuItemObserver {
 public:
  void changed(MenuItem& item, Change change) override {
    const std::string id = item.id().substr(kAppMenuPrefix.size());
    // Label changes are logged with the label and other changes with the enabled state, both read
    // from the entry at the time of the call.
    calls.push_back(change == Change::Label ? id + " label " + item.label()
                                            : id + (item.enabled() ? " on" : " off"));
  }
  std::vector<std::string> calls;
};

// Gives the calls expected when the room entries switch together, so the ids must keep the order
// of state.room_items.
std::vector<std::string> room_calls(const char* state) {
  std::vector<std::string> out;
  for (const char* id :
       {"inspector-queue", "inspector-chat", "inspector-people", "inspector", "volume-up",
        "volume-down", "mute", "add", "copy-link", "share", "favourite", "room-settings"})
    out.push_back(std::string(id) + " " + state);
  return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AppMenuRefresh, OnlyChangedBitsLeadToMenuCallsInTheirOrder) {
  AppMenuState state;
  ASSERT_TRUE(build_app_menus(state));
  auto log = std::make_shared<CallLog>();
  // The observers are added after the menus are built, so setting the start states leaves nothing
  // in the log.
  for (const auto& item : state.room_items) item->add_observer(log);
  for (const auto& item : {state.play_pause, state.next, state.resume}) item->add_observer(log);

  // Each step starts from the flags the step before left, so the order of the rows matters.
  // Entering the room goes from 0x00010000 to 0x00010101: the room and playing flags differ, which
  // gives the label, resume and room calls, while the unchanged can-play flag gives no "play-pause
  // on". Leaving goes from 0x01000001 to 0x00010000, with no label call because playback was
  // already paused.
  struct Step {
    const char* what;
    std::optional<NowPlaying> report;
    std::vector<std::string> calls;
  } steps[] = {
      {"no report yet: the start states stand", std::nullopt, {}},
      {"a room, playing, can play, cannot skip", in_room(true, true, false),
       join({"play-pause label Pause (Space)", "resume off"}, room_calls("on"))},
      {"the same report again", in_room(true, true, false), {}},
      {"paused and now able to skip",
       in_room(false, true, true),
       {"play-pause label Play (Space)", "next on"}},
      {"nothing playable in the room", in_room(false, false, true), {"play-pause off"}},
      {"the room is left", std::nullopt,
       join({"play-pause on", "next off", "resume on"}, room_calls("off"))},
      {"out of the room again", std::nullopt, {}},
  };
  for (const auto& step : steps) {
    log->calls.clear();
    const std::uint32_t now = app_menu_flags(step.report ? &*step.report : nullptr);
    // swap_flags supplies the earlier word, and the entries are touched only where it differs from
    // the new one; this is why a repeated report expects an empty list.
    apply_app_menu_flags(state, state.swap_flags(now), now);
    EXPECT_EQ(log->calls, step.calls) << step.what;
  }
  // After the last step the entries must be back in the states they had when built, whatever
  // happened in between.
  EXPECT_EQ(state.play_pause->label(), "Play (Space)");
  EXPECT_TRUE(state.play_pause->enabled());
  EXPECT_FALSE(state.next->enabled());
  EXPECT_TRUE(state.resume->enabled());
}

class RecordingHost final : public MenuEventHost {
 public:
  // Stands for whether a main window is there to take page commands. The attempt is logged in both
  // cases, and the result tells the router whether it succeeded.
  bool main = true;
  std::vector<std::string> calls;
  bool send_page_command_to_main(const std::string& text) override {
    calls.push_back(main ? "page " + text : "page (no main) " + text);
    return main;
  }
  void send_player_command(const std::string& text) override { calls.push_back("player " + text); }
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
  void start_update_check() override { calls.push_back("update check"); }
  void select_popup_item(const std::string& id) override { calls.push_back("popup " + id); }
};

TEST(MenuEvents, EachIdReachesItsOwner) {
  const MenuAddresses addresses{"https://service.test/faq", "https://notes.test/changelog"};
  using V = std::vector<std::string>;
  // The update check starts only after the main window has taken "about"; without that window the
  // failed attempt is the sole call. Help and the player commands do not depend on it. An unlisted
  // id with the application's prefix still goes to the page under its remaining name, while
  // "orvo-app", which lacks the final hyphen, and the empty id go to the popup.
  struct Case {
    const char* id;
    bool main;
    V calls;
  } cases[] = {
      {"orvo-app-help", true, {"open https://service.test/faq"}},
      {"orvo-app-help", false, {"open https://service.test/faq"}},
      {"orvo-app-release-notes", true, {"open https://notes.test/changelog"}},
      {"orvo-app-check-updates", true, {"page about", "update check"}},
      {"orvo-app-check-updates", false, {"page (no main) about"}},
      {"orvo-app-play-pause", true, {"player play-pause"}},
      {"orvo-app-next", false, {"player next"}},
      {"orvo-app-mute", true, {"player mute"}},
      {"orvo-app-resume", false, {"player resume"}},
      {"orvo-app-volume-up", true, {"player volume-up"}},
      {"orvo-app-volume-down", true, {"player volume-down"}},
      {"orvo-app-create", true, {"page create"}},
      {"orvo-app-create", false, {"page (no main) create"}},
      {"orvo-app-settings", true, {"page settings"}},
      {"orvo-app-room-settings", true, {"page room-settings"}},
      {"orvo-app-some-later-entry", true, {"page some-later-entry"}},
      {"orvo-popup-3", true, {"popup orvo-popup-3"}},
      {"tray-quit", true, {"popup tray-quit"}},
      {"orvo-app", true, {"popup orvo-app"}},
      {"", true, {"popup "}},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps the calls of one id out of the next comparison.
    RecordingHost host;
    host.main = c.main;
    route_menu_event(host, addresses, c.id);
    EXPECT_EQ(host.calls, c.calls) << c.id << (c.main ? "" : " without main");
  }
}

}  // namespace
}  // namespace orvo_desktop
