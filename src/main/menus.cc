// The application menu and the popup menus on the running application: the menu bar built
// once, its refresh from what the player window reports, the one menu-event handler, and
// the popup command's main-thread jobs.
#include "main/menus.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "build_settings.h"
#include "framework/args.h"
#include "main/app_menu.h"
#include "main/app_state.h"
#include "main/now_playing.h"
#include "main/policy.h"
#include "main/shell.h"
#include "main/wiring.h"
#include "popup/popup.h"
#include "updates/app_updates.h"

namespace orvo_desktop {
using framework::App;
using framework::Result;

namespace {

// Connects route_menu_event to the running application. It keeps only a reference, and
// handle_menu_event makes a new one for each event.
class AppMenuHost final : public MenuEventHost {
 public:
  explicit AppMenuHost(App& app) : app_(app) {}
  bool send_page_command_to_main(const std::string& text) override {
    // Looked up on each call, since the window may not exist at that moment; the false result also
    // keeps route_menu_event from starting an update check.
    auto main = app_.window("main");
    if (!main) return false;
    send_page_command(*main, text);
    return true;
  }
  void send_player_command(const std::string& text) override {
    // The qualification is needed: inside the class the plain name finds this one-argument member,
    // not the free function.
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
  // An exception leaving this function would skip the to_runtime call in show, and `done` would
  // never get its answer.
  try {
    auto menu = std::make_shared<framework::Menu>();
    std::vector<popup::PopupAction> actions;
    // The actions are collected while the entries are built and are returned only after the popup
    // was shown without a failure.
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

// Hands each job to the main thread and its result back to the runtime.
class AppPopupHost final : public popup::PopupHost {
 public:
  explicit AppPopupHost(framework::WindowPtr window) : window_(std::move(window)) {}
  Result<void> check_origin() override { return check_trusted_origin(*window_); }
  std::string window_label() override { return window_->label(); }
  // `args` is captured by reference, so the caller must keep it alive until the job has run. The
  // window handle is copied into the job instead.
  void show(const popup::PopupArgs& args, std::function<void(Shown)> done) override {
    App& app = window_->app();
    app.post_main([&app, &args, w = window_, done = std::move(done)]() mutable {
      Shown shown = show_popup_menu(app, args, *w);
      to_runtime(app, std::move(done), std::move(shown));
    });
  }
  void take_choice(std::function<void(Taken)> done) override {
    App& app = window_->app();
    app.post_main([&app, done = std::move(done)]() mutable {
      Taken taken = app.state<popup::Popup>().take_choice();
      to_runtime(app, std::move(done), std::move(taken));
    });
  }
  // The origin check is passed as a callable with its own window handle, so the callee decides
  // when it is evaluated.
  Result<void> open_https_link(const std::string& url) override {
    return orvo_desktop::open_https_link([w = window_] { return check_trusted_origin(*w); },
                                         system_opener(), url);
  }

 private:
  // The shared box lets the handler be copied or moved without copying the value. `done` takes the
  // value out by move, so the handler is good for one run. Exceptions are caught because they
  // would otherwise escape into whatever runs the executor.
  template <class T>
  static void to_runtime(App& app, std::function<void(T)> done, T value) {
    auto boxed = std::make_shared<T>(std::move(value));
    boost::asio::post(app.executor(), [done = std::move(done), boxed]() mutable {
      try {
        done(std::move(*boxed));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Orvo: the popup menu's answer failed: %s\n", e.what());
      }
    });
  }

  framework::WindowPtr window_;
};

// A menu's tree may take a few hundred megabytes while it is read and built, on the
// runtime's threads and the main thread; once the command has answered all of it is free,
// and the allocator is asked to hand those pages back rather than keep them for later.
void give_back_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Arguments first (read off the main thread), then the gate and the menu.
void popup_menu_task(framework::Invocation inv) {
  try {
    framework::Args a(inv);
    auto args = popup::read_popup_args(
        inv.args_text,
        [&a](const char* key, const std::string& why) { return a.invalid(key, why); });
    if (!args) {
      inv.reply->reject(args.error());
      return;
    }
    auto& state = inv.window->app().state<popup::Popup>();
    auto executor = inv.window->app().executor();
    popup::popup_menu(state, std::make_shared<AppPopupHost>(inv.window),
                      std::make_shared<const popup::PopupArgs>(std::move(args.value())),
                      [reply = inv.reply, executor](framework::CommandResult r) {
                        reply->answer(r);
                        boost::asio::post(executor, give_back_freed_memory);
                      });
  } catch (const std::exception& e) {
    inv.reply->reject(std::string(e.what()));
  }
}

}  // namespace

// Once a state is managed, a further call skips the building and only refreshes.
Result<void> install_app_menu(App& app) {
  if (!app.try_state<AppMenuState>()) {
    auto state = std::make_shared<AppMenuState>();
    auto menus = build_app_menus(*state);
    if (!menus) return framework::Failure{menus.error()};
    auto bar = std::make_shared<framework::Menu>();
    for (auto& menu : menus.value())
      if (auto r = bar->append(std::move(menu)); !r) return r;
    if (auto r = app.set_menu(std::move(bar)); !r) return r;
    // The state is managed last. If an earlier step fails there is none, so refresh_app_menu does
    // nothing and a later install builds again.
    app.manage(state);
  }
  refresh_app_menu(app);
  return {};
}

// With no player window the label stays empty, the report is null and the word is 0x10000, which
// puts the menu back to its state outside a room.
void refresh_app_menu(App& app) {
  auto state = app.try_state<AppMenuState>();
  if (!state) return;
  std::optional<std::string> player;
  if (auto w = player_window(app)) player = w->label();
  // The now-playing lock is taken and released before the flags lock.
  const auto playing = player_now_playing(player, app.state<NowPlayingStates>());
  // `playing` shares ownership of the report, so it stays valid even if a newer one replaces it in
  // the store meanwhile.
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
  // The executor is fetched first because the next statement moves `inv` away, and its window with
  // it.
  auto executor = inv.window->app().executor();
  boost::asio::post(executor,
                    [inv = std::move(inv)]() mutable { popup_menu_task(std::move(inv)); });
}

}  // namespace orvo_desktop
