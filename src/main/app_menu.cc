/*
 * Builds the application menu from one static table and sends each activated entry to its
 * destination through a host. The player's state travels as a flags word: app_menu_flags packs it,
 * swap_flags exchanges it for the previous one, and apply_app_menu_flags updates the entries whose
 * bits differ. build_app_menus has to fill the AppMenuState first, because the update dereferences
 * its handles unchecked. The labels and enabled values in the table must match kNoRoomFlags, the
 * word a new state starts from.
 */
#include "main/app_menu.h"

#include <optional>

namespace orvo_desktop {
using framework::MenuItem;
using framework::MenuItemPtr;
using framework::Result;
using framework::StandardItem;

namespace {

// kNoRoomFlags is kCanPlay alone, so the play entry stays enabled outside a room.
constexpr std::uint32_t kInRoom = 1u << 0;
constexpr std::uint32_t kPlaying = 1u << 8;
constexpr std::uint32_t kCanPlay = 1u << 16;
constexpr std::uint32_t kCanSkip = 1u << 24;

// One row of the menu table: an entry of ours, or a standard one.
struct Row {
  enum class What { Entry, Standard } what;
  const char* id = nullptr;
  const char* label = nullptr;
  const char* accelerator = nullptr;
  bool enabled = true;
  StandardItem standard = StandardItem::Separator;
};

constexpr Row entry(const char* id, const char* label, const char* accelerator, bool enabled) {
  return {Row::What::Entry, id, label, accelerator, enabled, StandardItem::Separator};
}
constexpr Row standard(StandardItem which) {
  return {Row::What::Standard, nullptr, nullptr, nullptr, true, which};
}
constexpr Row kSeparator = standard(StandardItem::Separator);

struct MenuTable {
  const char* title;
  std::vector<Row> rows;
};

// Built on the first call and shared afterwards. Each id in kRoomIds, and "play-pause", "next" and
// "resume", must have a row here, or its handle ends up null.
const std::vector<MenuTable>& menu_table() {
  static const std::vector<MenuTable> table = {
      {"Orvo",
       {entry("about", "About Orvo", nullptr, true),
        entry("check-updates", "Check for Updates\u2026", nullptr, true), kSeparator,
        entry("settings", "Settings\u2026", "CmdOrCtrl+,", true), kSeparator,
        standard(StandardItem::Quit)}},
      {"File",
       {entry("create", "New Room", "CmdOrCtrl+N", true),
        entry("generate", "Generate Room with AI\u2026", "Alt+CmdOrCtrl+N", true), kSeparator,
        entry("library", "Library", "CmdOrCtrl+L", true),
        entry("search", "Find\u2026", "CmdOrCtrl+F", true), kSeparator,
        standard(StandardItem::CloseWindow)}},
      {"Edit",
       {standard(StandardItem::Undo), standard(StandardItem::Redo), kSeparator,
        standard(StandardItem::Cut), standard(StandardItem::Copy), standard(StandardItem::Paste),
        standard(StandardItem::SelectAll)}},
      {"View",
       {entry("sidebar", "Toggle Sidebar", "Shift+CmdOrCtrl+L", true), kSeparator,
        entry("inspector-queue", "Up Next", "Alt+CmdOrCtrl+1", false),
        entry("inspector-chat", "Chat", "Alt+CmdOrCtrl+2", false),
        entry("inspector-people", "People", "Alt+CmdOrCtrl+3", false),
        entry("inspector", "Toggle Inspector", "Alt+CmdOrCtrl+0", false), kSeparator,
        entry("back", "Back", "CmdOrCtrl+[", true),
        entry("forward", "Forward", "CmdOrCtrl+]", true), kSeparator,
        standard(StandardItem::ToggleFullScreen)}},
      {"Controls",
       {entry("play-pause", "Play (Space)", nullptr, true),
        entry("next", "Next (Ctrl+\u2192)", nullptr, false), kSeparator,
        entry("volume-up", "Volume Up (Ctrl+\u2191)", nullptr, false),
        entry("volume-down", "Volume Down (Ctrl+\u2193)", nullptr, false),
        entry("mute", "Mute (Ctrl+Alt+\u2193)", nullptr, false), kSeparator,
        entry("resume", "Resume Last Room", "Shift+CmdOrCtrl+P", true)}},
      {"Room",
       {entry("add", "Add to Queue\u2026", "CmdOrCtrl+K", false),
        entry("copy-link", "Copy Room Link", "Shift+CmdOrCtrl+C", false),
        entry("share", "Share Room\u2026", nullptr, false), kSeparator,
        entry("favourite", "Favourite", "CmdOrCtrl+D", false),
        entry("room-settings", "Room Settings\u2026", "Shift+CmdOrCtrl+,", false)}},
      {"Window", {standard(StandardItem::Minimize), standard(StandardItem::Maximize), kSeparator}},
      {"Help",
       {entry("help", "Orvo Help", nullptr, true),
        entry("release-notes", "Release Notes", nullptr, true)}},
  };
  return table;
}

// The room entries, in the order the refresh sets them.
constexpr const char* kRoomIds[] = {
    "inspector-queue",
    "inspector-chat",
    "inspector-people",
    "inspector",
    "volume-up",
    "volume-down",
    "mute",
    "add",
    "copy-link",
    "share",
    "favourite",
    "room-settings",
};

// The prefix marks the entry as belonging to this menu: "about" becomes "orvo-app-about", and
// route_menu_event strips it again.
Result<MenuItemPtr> app_menu_item(std::string_view id, const char* label, const char* accelerator,
                                  bool enabled) {
  std::optional<std::string_view> accel;
  if (accelerator) accel = accelerator;
  return MenuItem::plain(std::string(kAppMenuPrefix) + std::string(id), label, enabled, accel);
}

}  // namespace

// A null report means no room. In a room, playing and able to play but not to skip, the word is
// 0x1 + 0x100 + 0x10000 = 0x10101.
std::uint32_t app_menu_flags(const NowPlaying* in_room) {
  if (!in_room) return kNoRoomFlags;
  return (in_room->canSkip ? kCanSkip : 0) | (in_room->canPlay ? kCanPlay : 0) |
         (in_room->isPlaying ? kPlaying : 0) | kInRoom;
}

// Reading and writing under one lock means that each stored word comes back to exactly one later
// caller as its `before`.
std::uint32_t AppMenuState::swap_flags(std::uint32_t now) {
  std::lock_guard lock(mutex_);
  const std::uint32_t before = flags_;
  flags_ = now;
  return before;
}

// A failure returns before `state` is touched, so the handles are replaced only once all the menus
// are complete.
Result<std::vector<MenuItemPtr>> build_app_menus(AppMenuState& state) {
  std::vector<MenuItemPtr> menus;
  std::vector<std::pair<std::string, MenuItemPtr>> made;
  for (const auto& table : menu_table()) {
    MenuItemPtr menu = MenuItem::submenu(table.title);
    for (const auto& row : table.rows) {
      MenuItemPtr item;
      if (row.what == Row::What::Standard) {
        item = MenuItem::standard(row.standard);
      } else {
        auto built = app_menu_item(row.id, row.label, row.accelerator, row.enabled);
        if (!built) return framework::Failure{built.error()};
        item = built.value();
        made.emplace_back(row.id, item);
      }
      if (auto r = menu->append(item); !r) return framework::Failure{r.error()};
    }
    menus.push_back(std::move(menu));
  }
  auto find = [&made](std::string_view id) -> MenuItemPtr {
    for (const auto& [name, item] : made)
      if (name == id) return item;
    return nullptr;
  };
  // Without the clear, a second build would add its handles behind those of the first.
  state.room_items.clear();
  for (const char* id : kRoomIds) state.room_items.push_back(find(id));
  state.play_pause = find("play-pause");
  state.next = find("next");
  state.resume = find("resume");
  return menus;
}

// From 0x10000 to 0x10101 the changed bits are 0x101: the label turns to Pause, Resume goes off
// and the room entries go on, while the enabled state of the play and next entries is left alone.
void apply_app_menu_flags(const AppMenuState& s, std::uint32_t before, std::uint32_t now) {
  const std::uint32_t changed = before ^ now;
  if (changed & kPlaying)
    (void)s.play_pause->set_label(std::string(now & kPlaying ? kPauseLabel : kPlayLabel));
  if (changed & kCanPlay) (void)s.play_pause->set_enabled(now & kCanPlay);
  if (changed & kCanSkip) (void)s.next->set_enabled(now & kCanSkip);
  if (changed & kInRoom) {
    const bool in_room = now & kInRoom;
    (void)s.resume->set_enabled(!in_room);
    for (const auto& item : s.room_items) (void)item->set_enabled(in_room);
  }
}

// An id without the prefix belongs to a popup menu. "orvo-app-mute" becomes the player command
// "mute"; "orvo-app-settings" matches no branch and goes to the main window as the page command
// "settings".
void route_menu_event(MenuEventHost& host, const MenuAddresses& addresses, std::string_view id) {
  if (id.substr(0, kAppMenuPrefix.size()) != kAppMenuPrefix) {
    host.select_popup_item(std::string(id));
    return;
  }
  const std::string name(id.substr(kAppMenuPrefix.size()));
  if (name == "help") {
    host.open_url(addresses.help);
  } else if (name == "release-notes") {
    host.open_url(addresses.release_notes);
  } else if (name == "check-updates") {
    // The page command goes first, and the check starts only if it could be sent; without a main
    // window nothing happens.
    if (host.send_page_command_to_main("about")) host.start_update_check();
  } else if (name == "play-pause" || name == "next" || name == "mute" || name == "resume" ||
             name == "volume-up" || name == "volume-down") {
    host.send_player_command(name);
  } else {
    (void)host.send_page_command_to_main(name);
  }
}

}  // namespace orvo_desktop
