#pragma once
// The floating player and the window controls a player page drives: `floating`,
// `window_theme` and `window_action`.
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/window.h"

namespace orvo_desktop::controls {

// The window background of each page theme (window and webview together).
inline constexpr framework::Rgba kDarkBackground{0x12, 0x0B, 0x1E, 0xFF};
inline constexpr framework::Rgba kLightBackground{0xF6, 0xEB, 0xFF, 0xFF};

inline constexpr std::string_view kRoomRequired = "Room required";
inline constexpr std::string_view kInvalidOrigin = "Invalid origin";
inline constexpr std::string_view kInvalidPath = "Invalid path";
inline constexpr std::string_view kUnknownFloatingAction = "Unknown floating action";
inline constexpr std::string_view kActionUnavailable = "Action unavailable for this window";

// `text` percent-encoded as one path segment of an http URL: the URL standard's path
// percent-encode set, and "/", "%" and "\" as well, so that it stays one segment.
std::string encode_path_segment(std::string_view text);

// The route of the floating player for a room: "/" and the room id as one segment. A room
// id that cannot be one segment ("." is read as a step) or that the local server would not
// serve (two dots in a row anywhere: "..", "a..b", "a/../b") fails with "Invalid path"; an
// empty one names no room and fails with "Room required".
framework::Result<std::string> floating_route(std::string_view room_id);

// The path of an absolute URL, without its query and fragment ("/" when it has none).
std::string url_path(std::string_view url);

// The page command that tells "main" which room to show: "room:" and the path without its
// leading slashes.
std::string room_command(std::string_view path);

// The script that switches the tray page's theme classes.
std::string tray_theme_script(bool dark);

enum class WindowAction { Drag, ToggleMaximize, EnterCinema, ExitCinema };

std::string_view window_action_text(WindowAction action);
// Reads a WindowAction: its text as a string, or an object with exactly one member whose
// key is the text and whose content is null. Failures are the reader's error texts.
framework::Result<WindowAction> read_window_action(const framework::Json& value);

// Only the player windows may be moved, maximized and fullscreened by their page.
bool accepts_window_action(std::string_view label);

}  // namespace orvo_desktop::controls
