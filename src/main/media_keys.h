#pragma once
// The keyboard's media keys while Orvo is the default player.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "framework/hotkeys.h"

namespace orvo_desktop {

// The five media keys, by KeyboardEvent code value, in the order they are registered.
inline constexpr std::array<std::string_view, 5> kMediaKeys{
    "MediaPlayPause", "MediaTrackNext", "MediaTrackPrevious", "MediaFastForward", "MediaRewind"};

// Gives back every shortcut, then (when enabled) takes the five media keys without
// modifiers, one after the other; a key another program holds is skipped. The answer is
// whether media keys can be received, which on this platform is always true.
bool register_media_keys(framework::HotkeyService& hotkeys, bool enabled);

// The player command a media key stands for: "next", "previous" or "play-pause".
std::string media_key_command(std::string_view code);

// The global-hotkey handler: a press sends the key's player command, a release nothing.
// send_player_command is the player-command delivery; whatever it does with a failure is
// its own business.
void handle_media_key(const framework::Shortcut& shortcut, framework::KeyState state,
                      const std::function<void(std::string)>& send_player_command);

}  // namespace orvo_desktop
