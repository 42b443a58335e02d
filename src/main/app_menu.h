#pragma once
// The application menu: its eight menus, the entries that follow what the player window
// reports, and where each activated entry goes. Nothing here touches the toolkit, so the
// menu calls and the routing are checked with recording stand-ins.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/menu.h"
#include "main/now_playing.h"

namespace orvo_desktop {

inline constexpr std::string_view kAppMenuPrefix = "orvo-app-";
inline constexpr std::string_view kPlayLabel = "Play (Space)";
inline constexpr std::string_view kPauseLabel = "Pause (Space)";

// The flags word: bit 0 in a room, bit 8 playing, bit 16 can play, bit 24 can skip. Outside a
// room (no report with a roomId for the player window) it is 0x10000.
inline constexpr std::uint32_t kNoRoomFlags = 0x10000;
std::uint32_t app_menu_flags(const NowPlaying* in_room);

// The handles of the entries that follow the player, and the last word applied to them.
struct AppMenuState {
  std::vector<framework::MenuItemPtr> room_items;  // the twelve room entries, in menu order
  framework::MenuItemPtr play_pause;
  framework::MenuItemPtr next;
  framework::MenuItemPtr resume;

  // Swaps in a new word and gives back the one it replaces; the only lock of the menu.
  std::uint32_t swap_flags(std::uint32_t now);

 private:
  std::mutex mutex_;
  std::uint32_t flags_ = kNoRoomFlags;
};

// Builds the eight menus in order (ready for the menu bar) and fills the handles of `state`.
framework::Result<std::vector<framework::MenuItemPtr>> build_app_menus(AppMenuState& state);

// Makes the menu calls for the bits that differ between two words; failures are ignored.
void apply_app_menu_flags(const AppMenuState& state, std::uint32_t before, std::uint32_t now);

// What an activated entry can reach.
class MenuEventHost {
 public:
  virtual ~MenuEventHost() = default;
  // send_page_command into "main"; false (and nothing sent) when "main" does not exist.
  virtual bool send_page_command_to_main(const std::string& text) = 0;
  virtual void send_player_command(const std::string& text) = 0;
  virtual void open_url(const std::string& url) = 0;  // the result is ignored
  virtual void start_update_check() = 0;
  virtual void select_popup_item(const std::string& id) = 0;
};

struct MenuAddresses {
  std::string help;           // the service's FAQ page
  std::string release_notes;  // the change log page
};

// The application's one menu-event handler, after the event's id has been read.
void route_menu_event(MenuEventHost& host, const MenuAddresses& addresses, std::string_view id);

}  // namespace orvo_desktop
