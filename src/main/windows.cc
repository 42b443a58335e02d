// The player windows "main" and "floating", the page-load handler and the window-event
// handler.
#include <cstdio>

#include "bridge_script.h"
#include "framework/descriptors.h"
#include "main/app_state.h"
#include "main/now_playing.h"
#include "main/policy.h"
#include "main/shell.h"

namespace orvo_desktop {
using framework::App;
using framework::WindowPtr;

namespace {

constexpr framework::Rgba kBackground{0x12, 0x0B, 0x1E, 0xFF};

}  // namespace

// Puts the floating window in the bottom right corner of the monitor, 24 units from both edges.
// The geometry is divided by the scale first, so that the 480 by 314 window size is subtracted in
// the same logical units; these two numbers must match the inner_size in create_player_window. A
// 2880 by 1800 monitor at 0,0 with scale 2 gives 1440 - 480 - 24 = 936 and 900 - 314 - 24 = 562.
framework::LogicalPosition floating_position(const framework::Monitor& m) {
  // A scale of zero or less counts as 1, which keeps the divisions below defined.
  const double s = m.scale_factor > 0 ? m.scale_factor : 1;
  return {(m.geometry.x + m.geometry.width) / s - 480 - 24,
          (m.geometry.y + m.geometry.height) / s - 314 - 24};
}

framework::Result<WindowPtr> create_player_window(App& app, const std::string& label,
                                                  const std::string& route) {
  // Only this label picks the small window; every other label gets the settings of the main one.
  const bool floating = label == "floating";
  framework::WindowSettings s;
  s.label = label;
  s.url = std::string(kTrustedOrigin) + route;
  s.title = floating ? "Orvo Player" : "Orvo";
  s.user_agent = std::string(kMainUserAgent) + (floating ? " OrvoFloating" : "");
  s.init_script = std::string(bridge_script());
  s.background = kBackground;
  // Both link handlers can run after this function has returned, so each holds its own copy of the
  // opener.
  const auto opener = system_opener();
  s.on_new_window = [opener](const std::string& url) { handle_new_window(opener, url); };
  s.on_navigation = [opener](const std::string& url, bool user_gesture) {
    return allow_navigation(opener, url, user_gesture);
  };
  // The app is captured by reference and must outlive the window; floating is a local and is
  // copied.
  s.on_page_load = [&app, floating](framework::WebviewWindow& w, framework::PageLoadEvent e) {
    handle_page_load(app, floating, w, e);
  };
  if (floating) {
    s.inner_size = framework::LogicalSize{480, 314};
    s.min_inner_size = framework::LogicalSize{356, 244};
    s.decorations = false;
    s.always_on_top = true;
    s.visible_on_all_workspaces = true;
    s.maximizable = false;
    s.minimizable = false;
    s.focused = false;
    s.accept_first_mouse = true;
    s.background_throttling = framework::BackgroundThrottling::Disabled;
    // The monitor is asked for on the main thread while this thread waits. Without one the
    // position stays unset.
    if (auto monitor = app.run_on_main_blocking([&app] { return app.primary_monitor(); }))
      s.position = floating_position(*monitor);
  } else {
    s.inner_size = framework::LogicalSize{1360, 880};
    s.min_inner_size = framework::LogicalSize{900, 600};
    s.background_throttling = framework::BackgroundThrottling::Throttle;
    s.menu_bar = true;
  }
  auto built = app.create_window(std::move(s));
  // The cache and the menu are set up for the main window only, once it has been created; a
  // failure of either is returned in place of the window.
  if (!built || floating) return built;
  if (auto r = app.set_document_browser_cache(); !r) return framework::Failure{r.error()};
  if (auto r = install_app_menu(app); !r) return framework::Failure{r.error()};
  return built;
}

// The floating window wins while it exists; with neither window open the result is null.
WindowPtr player_window(const App& app) {
  if (auto w = app.window("floating")) return w;
  return app.window("main");
}

void show_player_window(App& app) {
  WindowPtr p = player_window(app);
  if (!p) {
    show_main_window(app, std::nullopt);
    return;
  }
  (void)p->unminimize();
  (void)p->show();
  (void)p->set_focus();
}

void show_main_window(App& app, const std::optional<std::string>& route) {
  WindowPtr main = app.window("main");
  if (!main) {
    auto r = create_player_window(app, "main", route.value_or(std::string(kDefaultRoute)));
    if (!r) std::fprintf(stderr, "Failed to open Orvo: %s\n", r.error().c_str());
    return;
  }
  // Without a route an open window stays on the page it shows; the default route is used only for
  // a new window.
  if (route) (void)main->navigate(std::string(kTrustedOrigin) + *route);
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void handle_page_load(App& app, bool floating, framework::WebviewWindow& webview,
                      framework::PageLoadEvent event) {
  // A navigation may start a web process of its own; the web engine opens descriptors
  // without close-on-exec on threads of its own, so they are marked before.
  framework::mark_descriptors_close_on_exec();
  if (event == framework::PageLoadEvent::Started) {
    unsubscribe_cast_discovery(app, webview.label());
    return;
  }
  if (floating) return;
  // The queue is emptied only after a load in the main window; a load in the floating one has
  // returned above and leaves the queued commands waiting.
  app.state<PendingCommands>().drain(
      [&webview](const std::string& text) { send_page_command(webview, text); });
}

void handle_window_event(App& app, framework::WebviewWindow& window,
                         const framework::WindowEvent& event) {
  const std::string label = window.label();
  if (label == "tray") {
    if (event.kind == framework::WindowEventKind::Focused && !event.focused)
      hide_blurred_tray(window);
    else if (event.kind == framework::WindowEventKind::Resized)
      follow_tray_size(window);
    else if (event.kind == framework::WindowEventKind::Destroyed)
      release_tray_feed(app);
    // Tray events end here, so the clean-up below never runs for the tray.
    return;
  }
  if (event.kind != framework::WindowEventKind::Destroyed) return;
  drop_launcher_window(app, label);
  if (label == "main") release_update_listener(app);
  unsubscribe_cast_discovery(app, label);
  app.state<NowPlayingStates>().remove(label);
  // The menu and the tray are refreshed after the label's playing state is removed, so neither can
  // pick it up again.
  refresh_app_menu(app);
  refresh_tray(app);
  if (label == "floating") {
    if (auto main = app.window("main")) send_page_command(*main, "floating-closed");
  }
}

}  // namespace orvo_desktop
