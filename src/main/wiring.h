#pragma once
// The joints between the shell and the other subsystems: what assembly registers, and the
// calls the set-up hook and the router make into them.
#include <memory>
#include <string>

#include "framework/app.h"
#include "main/settings.h"
#include "manifest/web_bundle.h"

namespace orvo_desktop {

// Assembly: the managed states, in their order, and the plugins (window-state store, login
// item, global hotkeys).
void register_managed_state(framework::App& app);
void register_plugins(framework::App& app);
void handle_menu_event(framework::App& app, const std::string& id);

// Set-up: the local server (bound before any window) and the launcher listener.
struct LocalListener;
framework::Result<std::shared_ptr<LocalListener>> bind_local_listener(framework::App& app);
framework::Result<void> start_local_server(framework::App& app,
                                           const manifest::WebBundleStore& bundle,
                                           std::shared_ptr<LocalListener> listener);
framework::Result<void> start_launcher(framework::App& app);

// The settings' effects on the desktop through this application's services.
SettingsEffects settings_effects(framework::App& app);

// Delivers a player command to the player page, or queues it and opens "main".
void send_player_command(framework::App& app, std::string_view text);

}  // namespace orvo_desktop
