/*
 * Connects the update subsystem to the running application. The service is given callbacks that
 * build an updater from the configuration and restart the application, so a bad setting shows up
 * as a failed build of the updater and not when the service is made. A check started here looks
 * that service up in the application's state and does nothing if there is none.
 */
#include "updates/app_updates.h"

#include "framework/paths.h"
#include "updates/release.h"

namespace orvo_desktop::updates {

// The first missing or mistyped setting ends the read with its own error. check_timeout is left
// for the caller to set.
framework::Result<UpdaterSettings> app_updater_settings(const framework::AppConfig& config) {
  UpdaterSettings s;
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end() || !it->second.is_object())
    return framework::fail("no updater settings");
  const auto& updater = it->second;
  auto endpoints = updater.find("endpoints");
  // Emptiness is tested before element 0 is read; further endpoints are ignored.
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty() ||
      !(*endpoints)[0].is_string())
    return framework::fail("no update endpoint");
  s.endpoint = (*endpoints)[0].get<std::string>();
  auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) return framework::fail("no update key");
  s.pubkey = pubkey->get<std::string>();
  auto version = manifest::parse_semver(config.package_version);
  if (!version) return framework::fail("the application version is not a semantic version");
  s.current_version = *version;
  auto exe = framework::executable_path();
  if (!exe) return framework::fail(exe.error());
  s.executable = exe.value();
  s.platform = std::string(this_platform());
  return s;
}

// The callbacks hold a reference to `app`, which must outlive them.
std::shared_ptr<UpdateService> make_update_service(framework::App& app) {
  auto service = std::make_shared<UpdateService>();
  service->executor = app.executor();
  service->make_updater =
      [&app](std::chrono::milliseconds timeout) -> framework::Result<std::shared_ptr<Updater>> {
    auto settings = app_updater_settings(app.config());
    if (!settings) return framework::fail(settings.error());
    settings.value().check_timeout = timeout;
    return make_http_updater(app.executor(), std::move(settings.value()));
  };
  service->restart = [&app] { app.restart(); };
  return service;
}

void start_update_check(framework::App& app) {
  if (auto service = app.try_state<UpdateService>()) start_update_check(service);
}

void clean_update_leftovers() {
  // Without a resolved path nothing is removed.
  if (auto exe = framework::executable_path()) remove_update_leftovers(exe.value());
}

}  // namespace orvo_desktop::updates
