#include "main/wiring.h"

#include "framework/autostart.h"
#include "framework/hotkeys.h"
#include "framework/paths.h"
#include "main/app_state.h"
#include "main/media_keys.h"
#include "main/now_playing.h"
#include "main/shell.h"

namespace orvo_desktop {
using framework::App;

struct Services {
  std::unique_ptr<framework::Autostart> autostart;
  std::unique_ptr<framework::GlobalHotkeys> hotkeys;
};

namespace {

class AppPlayerHost final : public PlayerHost {
 public:
  explicit AppPlayerHost(App& app) : app_(app) {}
  std::optional<std::string> player_window_label() override {
    if (auto w = player_window(app_)) return w->label();
    return std::nullopt;
  }
  void send_page_command(const std::string& label, const std::string& text) override {
    if (auto w = app_.window(label)) orvo_desktop::send_page_command(*w, text);
  }
  void show_main_window() override { orvo_desktop::show_main_window(app_, std::nullopt); }

 private:
  App& app_;
};

}  // namespace

void send_player_command(App& app, std::string_view text) {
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
          app.post_main([&app, text = std::move(text)] { send_player_command(app, text); });
        });
      });
  app.manage(services);
}

SettingsEffects settings_effects(App& app) {
  auto& services = app.state<Services>();
  return desktop_settings_effects(*services.autostart, *services.hotkeys, nullptr);
}

void handle_menu_event(App&, const std::string&) {
  // The application menu and the popup menus are not part of this build yet; the tray
  // menu's entries go to the tray's own handler.
}

}  // namespace orvo_desktop
