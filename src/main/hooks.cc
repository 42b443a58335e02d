// The points where the tray, the application menu and the update feed attach. This build
// has none of them yet, so each of these finds nothing to act on.
#include "main/app_state.h"

namespace orvo_desktop {

framework::Result<void> install_app_menu(framework::App&) { return {}; }
void refresh_app_menu(framework::App&) {}
void refresh_tray(framework::App&) {}
void hide_blurred_tray(framework::WebviewWindow&) {}
void release_tray_feed(framework::App&) {}
void release_update_listener(framework::App&) {}

}  // namespace orvo_desktop
