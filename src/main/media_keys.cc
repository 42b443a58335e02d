/*
 * Registers the keyboard's media keys as global shortcuts and turns a press into a player command.
 */
#include "main/media_keys.h"

namespace orvo_desktop {

bool register_media_keys(framework::HotkeyService& hotkeys, bool enabled) {
  (void)hotkeys.unregister_all();
  if (enabled) {
    for (auto code : kMediaKeys) {
      (void)hotkeys.register_shortcut(framework::Shortcut{0, std::string(code)});
    }
  }
  return true;
}

std::string media_key_command(std::string_view code) {
  if (code == "MediaTrackNext" || code == "MediaFastForward") return "next";
  if (code == "MediaTrackPrevious" || code == "MediaRewind") return "previous";
  // MediaPlayPause ends here, as does a code not listed above.
  return "play-pause";
}

void handle_media_key(const framework::Shortcut& shortcut, framework::KeyState state,
                      const std::function<void(std::string)>& send_player_command) {
  // An empty callback is refused because calling an empty std::function throws.
  if (state != framework::KeyState::Pressed || !send_player_command) return;
  send_player_command(media_key_command(shortcut.code));
}

}  // namespace orvo_desktop
