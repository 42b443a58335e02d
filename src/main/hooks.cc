// The points where the tray and the update feed attach. The application menu's hooks are in
// menus.cc.
#include "main/app_state.h"
#include "tray/tray.h"
#include "updates/app_updates.h"

namespace orvo_desktop {

void refresh_tray(framework::App& app) { tray::refresh_tray(app); }
void hide_blurred_tray(framework::WebviewWindow& window) { tray::hide_blurred_tray(window); }
void follow_tray_size(framework::WebviewWindow& window) { tray::follow_tray_size(window); }
void release_tray_feed(framework::App& app) { tray::release_tray_feed(app); }
void release_update_listener(framework::App& app) {
  if (auto service = app.try_state<updates::UpdateService>())
    updates::release_update_listener(service->updates);
}

}  // namespace orvo_desktop
