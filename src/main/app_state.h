#pragma once
// How the shell reaches the other subsystems' state and hooks.
#include <string_view>

#include "framework/app.h"

namespace orvo_desktop {

// The services registered at assembly (the framework's plugins), kept as managed state.
struct Services;

void unsubscribe_cast_discovery(framework::App& app, std::string_view label);
void drop_launcher_window(framework::App& app, std::string_view label);
// At the end of the process: the launcher socket this run bound goes with it.
void remove_launcher_socket(framework::App& app);

// The tray, the application menu and the update feed, as the windows and the router call
// them: the menu is installed on each player window, the tray's popover follows the player's
// state, and a blurred popover hides.
framework::Result<void> install_app_menu(framework::App& app);
void refresh_app_menu(framework::App& app);
void refresh_tray(framework::App& app);
void hide_blurred_tray(framework::WebviewWindow& window);
void follow_tray_size(framework::WebviewWindow& window);
void release_tray_feed(framework::App& app);
void release_update_listener(framework::App& app);

}  // namespace orvo_desktop
