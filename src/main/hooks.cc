// The points where the tray and the update feed attach. This build has none of them yet, so
// each of these finds nothing to act on. The application menu's hooks are in menus.cc.
#include "main/app_state.h"

namespace orvo_desktop {

void refresh_tray(framework::App&) {}
void hide_blurred_tray(framework::WebviewWindow&) {}
void release_tray_feed(framework::App&) {}
void release_update_listener(framework::App&) {}

}  // namespace orvo_desktop
