#pragma once
// The update subsystem inside the application: its managed state, the application's
// updater settings, and the check the menu starts.
#include <memory>

#include "framework/app.h"
#include "updates/updates.h"

namespace orvo_desktop::updates {

// The update state with the application's updater (its manifest identity and updater
// settings, the executable path resolved at start-up) and restart.
std::shared_ptr<UpdateService> make_update_service(framework::App& app);

// The updater settings the application's configuration gives; a failure when they do not
// make a usable updater.
framework::Result<UpdaterSettings> app_updater_settings(const framework::AppConfig& config);

// Starts one update check as a detached task and returns at once (the menu's "Check for
// Updates…" entry and the schedule).
void start_update_check(framework::App& app);

// Once the application runs: what an interrupted install left beside the executable goes.
void clean_update_leftovers();

}  // namespace orvo_desktop::updates
