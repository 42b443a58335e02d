// Start-up: the set-up hook, the start route, a later start's hand-over and the exit rule.
#include "main/shell.h"

#include <cstdio>

#include "cast/session.h"
#include "framework/url.h"
#include "main/app_state.h"
#include "main/now_playing.h"
#include "main/settings.h"
#include "main/wiring.h"
#include "tray/tray.h"
#include "updates/app_updates.h"

namespace orvo_desktop {
using framework::App;

std::optional<std::string> route_argument(const std::vector<std::string>& argv) {
  constexpr std::string_view kPrefix = "--route=";
  for (const auto& arg : argv) {
    if (arg.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::string value = arg.substr(kPrefix.size());
    if (value.starts_with("/") && !value.starts_with("//")) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

framework::Result<void> setup_app(App& app, const manifest::WebBundleStore& bundle) {
  // The local server first: every window loads its pages from it.
  auto listener = bind_local_listener(app);
  if (!listener) return framework::Failure{listener.error()};
  (void)cast::install_default_tls_provider();
  if (auto r = start_local_server(app, bundle, std::move(listener.value())); !r) return r;
  // Only the instance that runs clears what an interrupted update left behind.
  updates::clean_update_leftovers();

  // The launcher is a convenience; the application runs without it.
  if (auto r = start_launcher(app); !r)
    std::fprintf(stderr, "Orvo launcher unavailable: %s\n", r.error().c_str());

  // The settings, with start at login and the media keys asked of their services.
  auto settings = load_settings(settings_effects(app));
  if (!settings) return framework::Failure{settings.error()};
  auto state = std::make_shared<SettingsState>();
  state->settings = settings.value();
  app.manage(state);

  // The tray icon, when trayIcon is on; a failure here ends start-up.
  if (settings.value().tray_icon) {
    if (auto r = tray::set_tray_enabled(app, true); !r) return r;
  }

  // The first window, unless started in the background.
  for (const auto& arg : app.argv())
    if (arg == "--background") return {};
  // A "main" that exists already (opened earlier by another way in) is the window that would
  // open here: it is brought forward, not built twice.
  if (app.window("main")) {
    show_main_window(app, std::nullopt);
    return {};
  }
  const std::string route = route_argument(app.argv()).value_or(std::string(kDefaultRoute));
  auto main = create_player_window(app, "main", route);
  if (!main) return framework::Failure{main.error()};
  return {};
}

void handle_second_instance(App& app, const std::vector<std::string>& argv, const std::string&) {
  show_main_window(app, route_argument(argv));
}

void handle_run_event(App& app, framework::RunEvent& event) {
  if (event.kind == framework::RunEvent::Kind::Exit) {
    remove_launcher_socket(app);
    // The process ends without waiting for its tasks: a package still downloading goes now.
    updates::remove_downloads_in_progress();
    return;
  }
  if (event.kind != framework::RunEvent::Kind::ExitRequested || event.exit_code) return;
  auto state = app.try_state<SettingsState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->settings.tray_icon || state->settings.default_player) event.prevent_exit = true;
}

framework::Result<void> check_trusted_url(const framework::Result<std::string>& url) {
  if (!url) return framework::Failure{url.error()};
  if (framework::serialize_origin(url.value()) != kTrustedOrigin)
    return framework::fail("Untrusted desktop origin");
  const auto parts = framework::split_url(url.value());
  std::string_view path = parts ? std::string_view(parts->path_and_rest) : std::string_view();
  path = path.substr(0, path.find_first_of("?#"));
  if (build::is_service_path(path)) return framework::fail("Untrusted desktop origin");
  return {};
}

framework::Result<void> check_trusted_origin(const framework::WebviewWindow& window) {
  return check_trusted_url(window.url());
}

}  // namespace orvo_desktop
