// The application menu and the popup menus on the running application: the menu bar built
// once, its refresh from what the player window reports, the one menu-event handler, and
// the popup command's main-thread jobs.
#include "main/menus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>

#include "build_settings.h"
#include "framework/args.h"
#include "main/app_menu.h"
#include "main/app_state.h"
#include "main/now_playing.h"
#include "main/policy.h"
#include "main/popup.h"
#include "main/shell.h"
#include "main/wiring.h"
#include "updates/app_updates.h"

namespace orvo_desktop {
using framework::App;
using framework::Result;

namespace {

class AppMenuHost final : public MenuEventHost {
 public:
  explicit AppMenuHost(App& app) : app_(app) {}
  bool send_page_command_to_main(const std::string& text) override {
    auto main = app_.window("main");
    if (!main) return false;
    send_page_command(*main, text);
    return true;
  }
  void send_player_command(const std::string& text) override {
    orvo_desktop::send_player_command(app_, text);
  }
  void open_url(const std::string& url) override { (void)system_opener()(url); }
  void start_update_check() override { updates::start_update_check(app_); }
  void select_popup_item(const std::string& id) override {
    if (auto popup = app_.try_state<popup::Popup>()) popup::select_popup_item(*popup, id);
  }

 private:
  App& app_;
};

// Builds the popup on the main thread, shows it and waits until it has closed.
Result<std::vector<popup::PopupAction>> show_popup_menu(App& app, const popup::PopupArgs& args,
                                                        framework::WebviewWindow& window) {
  try {
    auto menu = std::make_shared<framework::Menu>();
    std::vector<popup::PopupAction> actions;
    auto entries = popup::build_popup_items(args.items, 0, actions);
    if (!entries) return framework::Failure{entries.error()};
    for (auto& entry : entries.value())
      if (auto r = menu->append(std::move(entry)); !r) return framework::Failure{r.error()};
    std::optional<framework::LogicalPosition> at;
    if (args.at) at = framework::LogicalPosition{args.at->x, args.at->y};
    if (auto r = app.popup_menu(window, *menu, at); !r) return framework::Failure{r.error()};
    return actions;
  } catch (const std::exception& e) {
    return framework::fail(e.what());
  }
}

class AppPopupHost final : public popup::PopupHost {
 public:
  explicit AppPopupHost(framework::WindowPtr window) : window_(std::move(window)) {}
  Result<void> check_origin() override { return check_trusted_origin(*window_); }
  std::string window_label() override { return window_->label(); }
  boost::asio::awaitable<Result<std::vector<popup::PopupAction>>> show(
      const popup::PopupArgs& args) override {
    App& app = window_->app();
    co_return co_await app.run_on_main(
        [&app, &args, w = window_] { return show_popup_menu(app, args, *w); });
  }
  boost::asio::awaitable<Result<std::optional<std::size_t>>> take_choice() override {
    App& app = window_->app();
    co_return co_await app.run_on_main([&app]() -> Result<std::optional<std::size_t>> {
      return app.state<popup::Popup>().take_choice();
    });
  }
  Result<void> open_https_link(const std::string& url) override {
    return orvo_desktop::open_https_link([w = window_] { return check_trusted_origin(*w); },
                                         system_opener(), url);
  }

 private:
  framework::WindowPtr window_;
};

// Arguments first, then the gate and the menu; the page's text is read off the main thread.
boost::asio::awaitable<void> popup_menu_task(framework::Invocation inv) {
  try {
    framework::Args a(inv);
    auto args = popup::read_popup_args(
        inv.args_text,
        [&a](const char* key, const std::string& why) { return a.invalid(key, why); });
    if (!args) {
      inv.reply->reject(args.error());
      co_return;
    }
    AppPopupHost host(inv.window);
    auto& state = inv.window->app().state<popup::Popup>();
    inv.reply->answer(co_await popup::popup_menu(state, host, args.value()));
  } catch (const std::exception& e) {
    inv.reply->reject(std::string(e.what()));
  }
}

}  // namespace

Result<void> install_app_menu(App& app) {
  if (!app.try_state<AppMenuState>()) {
    auto state = std::make_shared<AppMenuState>();
    auto menus = build_app_menus(*state);
    if (!menus) return framework::Failure{menus.error()};
    auto bar = std::make_shared<framework::Menu>();
    for (auto& menu : menus.value())
      if (auto r = bar->append(std::move(menu)); !r) return r;
    if (auto r = app.set_menu(std::move(bar)); !r) return r;
    app.manage(state);
  }
  refresh_app_menu(app);
  return {};
}

void refresh_app_menu(App& app) {
  auto state = app.try_state<AppMenuState>();
  if (!state) return;
  std::optional<std::string> player;
  if (auto w = player_window(app)) player = w->label();
  // The now-playing lock is taken and released before the flags lock.
  const auto playing = player_now_playing(player, app.state<NowPlayingStates>());
  const std::uint32_t now = app_menu_flags(playing.get());
  apply_app_menu_flags(*state, state->swap_flags(now), now);
}

void handle_menu_event(App& app, const std::string& id) {
  AppMenuHost host(app);
  const MenuAddresses addresses{std::string(build::kServiceOrigin) + "/faq",
                                std::string(build::kChangelogUrl)};
  route_menu_event(host, addresses, id);
}

void cmd_popup_menu(framework::Invocation& inv) {
  auto executor = inv.window->app().executor();
  boost::asio::co_spawn(executor, popup_menu_task(std::move(inv)), boost::asio::detached);
}

}  // namespace orvo_desktop
