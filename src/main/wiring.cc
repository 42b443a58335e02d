/*
 * Connects the shell to the server, launcher, cast, tray, popup and update subsystems. Shared
 * objects are handed to the App with manage() and fetched later by type, so registration has to
 * come before any call that uses state(). Small host adapters turn a subsystem's questions into
 * window and state lookups. The local server starts in two steps, with the socket bound first and
 * then given up to the serving coroutine. The launcher registers its own state when it starts,
 * which is why the cleanup calls look it up with try_state().
 */
#include "main/wiring.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "build_settings.h"
#include "cast/cast.h"
#include "launcher/listener.h"
#include "server/local_server.h"
#include "tray/tray.h"
#include "updates/app_updates.h"

#include "framework/autostart.h"
#include "framework/hotkeys.h"
#include "framework/paths.h"
#include "main/app_state.h"
#include "main/media_keys.h"
#include "main/now_playing.h"
#include "popup/popup.h"
#include "main/shell.h"

namespace orvo_desktop {
using framework::App;

// Owned by the App once managed, which keeps the references handed out by settings_effects valid.
struct Services {
  std::unique_ptr<framework::Autostart> autostart;
  std::unique_ptr<framework::GlobalHotkeys> hotkeys;
};

namespace {

// Passes labels instead of window pointers and looks the window up again on each call, so a window
// closed in between makes send_page_command do nothing.
class AppPlayerHost final : public PlayerHost {
 public:
  explicit AppPlayerHost(App& app) : app_(app) {}
  std::optional<std::string> player_window_label() override {
    if (auto w = player_window(app_)) return w->label();
    return std::nullopt;
  }
  void send_page_command(const std::string& label, const std::string& text) override {
    // The qualification is required: inside the class the plain name finds this member, which
    // hides the namespace function.
    if (auto w = app_.window(label)) orvo_desktop::send_page_command(*w, text);
  }
  void show_main_window() override { orvo_desktop::show_main_window(app_, std::nullopt); }

 private:
  App& app_;
};

// Lets the launcher ask about windows without depending on the shell. It is shared with the
// listener and borrows the App, which must outlive it.
class AppLauncherHost final : public launcher::LauncherHost {
 public:
  explicit AppLauncherHost(App& app) : app_(app) {}
  std::optional<std::string> player_window() override {
    if (auto w = orvo_desktop::player_window(app_)) return w->label();
    return std::nullopt;
  }
  bool trusted_origin(const std::string& label) override {
    // The origin is checked afresh on each call, since a window can navigate. A label with no
    // window counts as untrusted.
    auto w = app_.window(label);
    return w && check_trusted_origin(*w).ok();
  }
  std::optional<std::string> room_id(const std::string& label) override {
    auto state = app_.state<NowPlayingStates>().get(label);
    // A window that has reported no playback state has no room.
    if (!state) return std::nullopt;
    return state->roomId;
  }

 private:
  App& app_;
};

// What the tray asks of the shell.
tray::TrayHost tray_host() {
  // The hooks capture nothing and receive the App on each call, so the tray can be constructed
  // before the windows and states they look up are there.
  tray::TrayHost host;
  host.player_window = [](App& app) { return player_window(app); };
  host.show_player_window = [](App& app) { show_player_window(app); };
  host.send_player_command = [](App& app, std::string_view text) {
    send_player_command(app, text);
  };
  host.player_now_playing = [](App& app) -> std::shared_ptr<const NowPlaying> {
    auto p = player_window(app);
    // Without a player window the lookup still runs, with no label, leaving the choice of result
    // to player_now_playing.
    return orvo_desktop::player_now_playing(
        p ? std::optional<std::string>(p->label()) : std::nullopt, app.state<NowPlayingStates>());
  };
  return host;
}

}  // namespace

// The header only forward-declares this type, so callers can carry the bound socket without
// including the server's headers.
struct LocalListener {
  server::BoundListener socket;
};

// Services and the launcher state are not among these; register_plugins and start_launcher manage
// them.
void register_managed_state(App& app) {
  app.manage(std::make_shared<PendingCommands>());
  app.manage(std::make_shared<NowPlayingStates>());
  app.manage(std::make_shared<tray::Tray>(tray_host()));
  app.manage(std::make_shared<popup::Popup>());
  app.manage(updates::make_update_service(app));
  app.manage(std::make_shared<cast::Cast>(
      app.executor(), cast::mdns_browser_factory(app.executor(), cast::system_mdns_interfaces)));
}

// Binding apart from serving lets a port that cannot be bound be reported before anything else
// depends on the server.
framework::Result<std::shared_ptr<LocalListener>> bind_local_listener(App&) {
  auto bound = server::bind_local_listener(server::kLocalPort);
  if (!bound) return framework::Failure{bound.error()};
  return std::make_shared<LocalListener>(LocalListener{std::move(bound.value())});
}

// The client is made first, so its failure returns before anything is spawned. The socket is moved
// out of the listener, which can therefore be used for one start only.
framework::Result<void> start_local_server(App& app, const manifest::WebBundleStore& bundle,
                                           std::shared_ptr<LocalListener> listener) {
  auto client = server::make_local_server_client(app.executor());
  if (!client) return framework::Failure{client.error()};
  auto state = std::make_shared<const server::ServerState>(
      server::ServerState{bundle.get(), client.value(), std::string(build::kServiceOrigin)});
  // The coroutine owns the state and the socket and runs detached, so success here means that
  // serving was scheduled.
  boost::asio::co_spawn(app.executor(),
                        server::run_local_server(std::move(state), std::move(listener->socket)),
                        boost::asio::detached);
  return {};
}

framework::Result<void> start_launcher(App& app) {
  auto state = std::make_shared<launcher::Launcher>();
  // Managed before the listener starts, so that drop_launcher_window and remove_launcher_socket
  // can reach the state as soon as connections can arrive.
  app.manage(state);
  return launcher::start_launcher_listener(app.executor(), state,
                                           std::make_shared<AppLauncherHost>(app));
}

void unsubscribe_cast_discovery(App& app, std::string_view label) {
  if (auto cast = app.try_state<cast::Cast>()) cast::unsubscribe_cast_discovery(*cast, label);
}

void drop_launcher_window(App& app, std::string_view label) {
  // A window may be destroyed when no launcher was started; there is then nothing to drop.
  if (auto l = app.try_state<launcher::Launcher>()) launcher::drop_launcher_window(*l, label);
}

void remove_launcher_socket(App& app) {
  if (auto l = app.try_state<launcher::Launcher>()) launcher::remove_launcher_socket(*l);
}

void send_player_command(App& app, std::string_view text) {
  // The host lives on this stack frame, so it serves this one call and must not be kept.
  AppPlayerHost host(app);
  orvo_desktop::send_player_command(host, app.state<PendingCommands>(),
                                    app.state<NowPlayingStates>(), text);
}

void register_plugins(App& app) {
  app.window_state({"tray"});
  auto services = std::make_shared<Services>();
  framework::AutostartOptions options;
  options.args = {"--background"};
  services->autostart = std::make_unique<framework::Autostart>(std::move(options));
  // Key events arrive on the hotkey thread; the player command goes through the main loop.
  services->hotkeys = std::make_unique<framework::GlobalHotkeys>(
      [&app](const framework::Shortcut& shortcut, framework::KeyState state) {
        handle_media_key(shortcut, state, [&app](std::string text) {
          // The text is moved into the job because the job can run after the hotkey callback has
          // returned.
          app.post_main([&app, text = std::move(text)] { send_player_command(app, text); });
        });
      });
  app.manage(services);
}

SettingsEffects settings_effects(App& app) {
  // Needs register_plugins to have run. The effects work on the managed objects themselves, not on
  // copies.
  auto& services = app.state<Services>();
  return desktop_settings_effects(*services.autostart, *services.hotkeys,
                                  [&app](bool on) { return tray::set_tray_enabled(app, on); });
}

}  // namespace orvo_desktop
