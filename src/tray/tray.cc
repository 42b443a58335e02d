// The tray icon, the popover window and the feed of its page.
#include "tray/tray.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/guarded.h"
#include "main/policy.h"
#include "main/shell.h"
#include "tray_icon_png.h"
#include "tray_page_script_text.h"

namespace orvo_desktop::tray {
using framework::App;
using framework::WebviewWindow;
using framework::WindowPtr;

namespace {

// The pointer is borrowed from the application's state, not owned, and is null when no Tray is
// registered; callers test it before use.
Tray* tray_of(App& app) { return app.try_state<Tray>().get(); }

// Window state is the main thread's; the tray's callers are nearly always there already.
bool window_visible(App& app, const WindowPtr& w) {
  // A null window counts as hidden, so callers can pass the result of a window lookup without
  // checking it.
  if (!w) return false;
  return app.run_on_main_blocking([&w] { return w->is_visible(); });
}

// Null stands both for a host without this hook and for a hook with nothing to report; callers
// treat the two alike.
std::shared_ptr<const NowPlaying> now_playing_of(App& app, const Tray& tray) {
  return tray.host().player_now_playing ? tray.host().player_now_playing(app) : nullptr;
}

// Detached means that nobody receives the result, exceptions included, so the coroutines started
// here catch their own.
void spawn(App& app, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::detached);
}

}  // namespace

std::string_view tray_page_script() { return kTrayPageScript; }

// ---------------------------------------------------------------- the icon

framework::Result<void> set_tray_enabled(App& app, bool on) {
  // Repeats the call on the main thread, where this test no longer holds, so it recurses once at
  // most. Capturing app by reference is fine because the caller blocks until the result is back.
  if (!app.on_main_thread())
    return app.run_on_main_blocking([&app, on] { return set_tray_enabled(app, on); });
  // Switching off also takes the popover away, and doing it twice is harmless because removal
  // yields nothing the second time.
  if (!on) {
    hide_tray_popover(app);
    if (auto item = framework::remove_status_item(std::string(kTrayId))) {
      (void)item->set_visible(false);
      // The remembered tooltip goes with its icon. A later icon starts with kProductTooltip, so
      // comparing against the old text could leave it without the current track.
      if (auto* tray = tray_of(app)) tray->clear_tooltip();
    }
    return {};
  }
  // An icon that is already there is refreshed, not added again, which makes switching on
  // repeatable.
  if (framework::find_status_item(std::string(kTrayId))) {
    refresh_tray(app);
    return {};
  }
  // Decoding comes before registration, so a bad image returns its error with no icon added.
  auto image = framework::decode_png({kTrayIconPng, sizeof kTrayIconPng});
  if (!image) return framework::Failure{image.error()};
  framework::StatusItemSettings s;
  s.id = std::string(kTrayId);
  s.title = "Orvo";
  s.icon = std::move(image).value();
  s.tooltip = std::string(kProductTooltip);
  // These ids are the ones handle_tray_menu_event() compares with; a renamed id has to change in
  // both places.
  s.menu = {{"tray-now-playing", "Now Playing"},
            {"tray-open", "Open Orvo"},
            {"", "", true, true},
            {"tray-quit", "Quit Orvo"}};
  // Both callbacks hold app by reference, so the application has to outlive the status item.
  s.on_menu = [&app](const std::string& id) {
    handle_tray_menu_event(app, id);
    // The application's own handler sees every menu event and leaves these ids alone.
    app.menu_event(id);
  };
  s.on_event = [&app](const framework::StatusItemEvent& e) { handle_tray_icon_event(app, e); };
  auto built = framework::add_status_item(std::move(s));
  if (!built) return framework::Failure{built.error()};
  // Replaces the general tooltip with one for the current track, if there is one to show.
  refresh_tray(app);
  return {};
}

void refresh_tray(App& app) {
  auto item = framework::find_status_item(std::string(kTrayId));
  auto* tray = tray_of(app);
  if (!item || !tray) return;
  auto np = now_playing_of(app, *tray);
  // The cached text is read and updated inside the exchange. No result means that the tooltip
  // stays as it is, which saves a trip to the main thread.
  auto text = tray->tooltip_exchange(
      [&np](std::optional<std::string>& cache) { return next_tooltip(cache, np.get()); });
  if (text) {
    app.run_on_main_blocking([&item, &text] { (void)item->set_tooltip(*text); });
  }
  // A hidden popover is sent nothing here. open_tray_popover() calls this function again once the
  // window is shown.
  if (window_visible(app, app.window(kTrayLabel))) push_tray_feed(app, TrayFeed{true, np});
}

void handle_tray_menu_event(App& app, const std::string& id) {
  if (id == "tray-now-playing") {
    activate_tray(app);
  } else if (id == "tray-open") {
    hide_tray_popover(app);
    if (auto* tray = tray_of(app); tray && tray->host().show_player_window)
      tray->host().show_player_window(app);
  } else if (id == "tray-quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(App& app, const framework::StatusItemEvent& e) {
  // One click is reported as both a press and a release. Acting on the release alone keeps a
  // single click from toggling the popover twice.
  if (e.kind != framework::StatusItemEvent::Kind::Click ||
      e.button != framework::MouseButton::Left || e.state != framework::ButtonState::Up)
    return;
  toggle_tray_popover(app, compute_tray_anchor(app, e.rect));
}

// ---------------------------------------------------------------- the popover

framework::WindowSettings tray_window_settings() {
  framework::WindowSettings s;
  s.label = std::string(kTrayLabel);
  s.url = std::string(kTrayPageUrl);
  s.title = "Orvo";
  s.user_agent = std::string(kMainUserAgent) + " OrvoTray";
  s.init_script = std::string(tray_page_script());
  s.inner_size = framework::LogicalSize{kPopoverWidth, kPopoverHeight};
  s.decorations = false;
  s.transparent = true;
  s.background = framework::Rgba{0, 0, 0, 0};
  s.resizable = false;
  s.maximizable = false;
  s.minimizable = false;
  s.always_on_top = true;
  s.visible_on_all_workspaces = true;
  s.skip_taskbar = true;
  // Created hidden so that open_tray_popover() can set size and position before anything is drawn.
  s.visible = false;
  s.accept_first_mouse = true;
  const auto opener = system_opener();
  // The opener is captured by value, so the handler keeps its own copy after this function
  // returns.
  s.on_new_window = [opener](const std::string& url) { handle_new_window(opener, url); };
  // The window may navigate only to addresses that pass is_tray_page(), the same test
  // check_tray_caller() applies to commands.
  s.on_navigation = [](const std::string& url, bool) { return is_tray_page(url); };
  return s;
}

std::optional<TrayAnchor> compute_tray_anchor(App& app, const framework::ScreenRect& icon) {
  auto monitor = app.run_on_main_blocking([&app, &icon] {
    // A logical point is found at the display's scale, which every monitor here shares.
    double k = 1;
    // Monitors are looked up in physical pixels: at scale 2 a logical x of 100 is searched for at
    // 200. Physical input keeps the factor 1, and so does a missing or zero scale.
    if (icon.unit == framework::ScreenUnit::Logical)
      if (auto primary = app.primary_monitor(); primary && primary->scale_factor > 0)
        k = primary->scale_factor;
    // A point outside every monitor falls back to the primary one. With no monitor at all there is
    // no anchor, and the popover keeps the one it had.
    auto m = app.monitor_at(icon.x * k, icon.y * k);
    return m ? m : app.primary_monitor();
  });
  if (!monitor) return std::nullopt;
  return compute_anchor(*monitor, icon);
}

void place_tray_popover(App& app, WebviewWindow& window) {
  auto* tray = tray_of(app);
  if (!tray) return;
  auto anchor = tray->anchor();
  // No icon click has supplied an anchor yet, so one is derived from the primary monitor. It is
  // not stored, so a later click still sets the real one.
  if (!anchor) {
    if (auto primary = app.run_on_main_blocking([&app] { return app.primary_monitor(); }))
      anchor = standby_anchor(*primary);
  }
  // A position may come back only when there is an anchor, because the record below dereferences
  // both together. Without a position the window is resized and left where it is.
  const Placement p = place_popover(anchor, tray->height());
  // Placed for the size asked for; should the window get another, follow_tray_size moves it
  // once the window has it.
  tray->set_placed(p.position ? std::optional(PlacedPopover{*anchor, *p.position}) : std::nullopt);
  (void)window.set_size(p.size);
  if (p.position) (void)window.set_position(*p.position);
}

void follow_tray_size(WebviewWindow& window) {
  auto* tray = tray_of(window.app());
  // Visibility and geometry are read directly, without a hop, so this has to run on the main
  // thread.
  if (!tray || !window.is_visible()) return;
  const auto placed = tray->placed();
  const auto g = window.geometry();
  if (!placed || !g || g->width <= 0 || g->height <= 0) return;
  const auto at = popover_position(placed->anchor,
                                   {static_cast<double>(g->width), static_cast<double>(g->height)});
  // Only a size the placement did not assume moves the window, once: a window manager that
  // puts it elsewhere is not fought over.
  if (same_position(at, placed->at)) return;
  // Recorded before the move, so that a further notification for the same size computes the same
  // position and stops at the comparison above.
  tray->set_placed(PlacedPopover{placed->anchor, at});
  (void)window.set_position(at);
}

void open_tray_popover(App& app) {
  auto* tray = tray_of(app);
  if (!tray) return;
  WindowPtr w = app.window(kTrayLabel);
  // The window is built on demand, because reap_hidden_tray() closes it after it has been hidden
  // for a while.
  if (!w) {
    auto built = app.create_window(tray_window_settings());
    if (!built) return;
    w = built.value();
  }
  place_tray_popover(app, *w);
  // Clearing the time of the last hide keeps a reaper that is still waiting from treating the
  // reopened popover as hidden.
  tray->clear_hidden_at();
  (void)w->show();
  (void)w->set_focus();
  // Has to follow show(), since refresh_tray() feeds the page only while the window is visible.
  refresh_tray(app);
}

void activate_tray(App& app) {
  auto* tray = tray_of(app);
  if (!tray) return;
  auto np = now_playing_of(app, *tray);
  // The popover is worth opening only for a track with a title; otherwise the player window is
  // shown, if the host provides a way.
  if (is_titled(np.get()))
    open_tray_popover(app);
  else if (tray->host().show_player_window)
    tray->host().show_player_window(app);
}

void toggle_tray_popover(App& app, std::optional<TrayAnchor> anchor) {
  auto* tray = tray_of(app);
  if (!tray) return;
  // Stored before the visibility check, so even a click that hides the popover updates the place
  // for the next opening. Without a new anchor the previous one stays.
  if (anchor) tray->set_anchor(*anchor);
  WindowPtr w = app.window(kTrayLabel);
  if (window_visible(app, w)) {
    (void)w->hide();
    mark_tray_hidden(app);
    return;
  }
  // Clicking the icon can take the focus from an open popover and get it hidden before the click
  // arrives. Without this check that same click would find it hidden and open it again.
  if (click_follows_hide(tray->hidden_at(), Clock::now())) return;
  activate_tray(app);
}

void hide_tray_popover(App& app) {
  WindowPtr w = app.window(kTrayLabel);
  if (!w) return;
  (void)w->hide();
  mark_tray_hidden(app);
}

void hide_blurred_tray(WebviewWindow& window) {
  (void)window.hide();
  mark_tray_hidden(window.app());
}

void mark_tray_hidden(App& app) {
  auto* tray = tray_of(app);
  // When mark_hidden() declines, nothing is pushed and no further reaper starts.
  if (!tray || !tray->mark_hidden(Clock::now())) return;
  // The default value is the hidden state: run_tray_feed() then owes the page nothing and stops
  // its one-second ticks.
  push_tray_feed(app, TrayFeed{});
  spawn(app, reap_hidden_tray(app));
}

boost::asio::awaitable<void> reap_hidden_tray(App& app) {
  try {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(3));
    boost::system::error_code ec;
    // The error goes into ec, so a cancelled timer does not throw at this point.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await app.run_on_main([&app] {
      framework::guarded("closing the hidden popover", [&app] {
        WindowPtr w = app.window(kTrayLabel);
        auto* tray = tray_of(app);
        if (!w || !tray) return;
        // The time is checked again because the popover may have been reopened and hidden once
        // more during the wait. If it was hidden again at second 2, the first reaper wakes at
        // second 3 to a hide one second old, and the later hide has started a reaper of its own.
        if (!hidden_long_enough(tray->hidden_at(), Clock::now())) return;
        if (!w->is_visible()) (void)w->close();
      });
    });
  } catch (...) {
    // The runtime is stopping; the window goes with the process.
  }
}

// ---------------------------------------------------------------- the feed and commands

framework::Result<void> check_tray_caller(const WebviewWindow& window) {
  // The label alone is not enough, since a window keeps its label when its page changes, so the
  // current address is checked too. An address that cannot be read is refused in the same way.
  if (window.label() != kTrayLabel) return framework::fail(std::string(kCallerRefusal));
  auto url = window.url();
  if (!url || !is_tray_page(url.value())) return framework::fail(std::string(kCallerRefusal));
  return {};
}

framework::CommandResult tray_state(WebviewWindow& window, framework::Channel channel) {
  App& app = window.app();
  auto* tray = tray_of(app);
  if (!tray) return framework::fail("the tray is not running");
  TrayFeed initial;
  // The page may connect while the popover is hidden; the loop then starts with the default value
  // and stays quiet until something is pushed.
  if (window_visible(app, window.shared_from_this()))
    initial = TrayFeed{true, now_playing_of(app, *tray)};
  auto [sender, receiver] = framework::latest_channel(app.executor(), std::move(initial));
  // Replacing the sender lets go of the previous one, so the loop of an earlier page load sees
  // SenderGone and ends instead of running beside the new one.
  tray->replace_feed(std::move(sender));
  spawn(app, run_tray_feed(std::move(receiver), std::move(channel)));
  return framework::Json(nullptr);
}

void tray_resize(App& app, double height) {
  // A height that clamp_height() rejects changes nothing.
  auto clamped = clamp_height(height);
  auto* tray = tray_of(app);
  if (!clamped || !tray) return;
  // Stored before placing, because place_tray_popover() reads it back. It is kept even without a
  // window, for the next opening.
  tray->set_height(*clamped);
  if (WindowPtr w = app.window(kTrayLabel)) place_tray_popover(app, *w);
}

framework::CommandResult tray_command(App& app, std::string_view text) {
  auto command = parse_tray_command(text);
  // A text that does not parse is returned to the page as an error, whereas a missing tray or host
  // hook below is silently a success.
  if (!command) return framework::Failure{command.error()};
  auto* tray = tray_of(app);
  if (!tray) return framework::Json(nullptr);
  const auto& host = tray->host();
  switch (command.value().kind) {
    case TrayCommand::Kind::Open:
      hide_tray_popover(app);
      if (host.show_player_window) host.show_player_window(app);
      break;
    case TrayCommand::Kind::Volume:
      // The volume goes straight to the player's page, for example as "volume:40", and is dropped
      // when there is no player window.
      if (WindowPtr p = host.player_window ? host.player_window(app) : nullptr)
        send_page_command(*p, "volume:" + std::to_string(command.value().volume));
      break;
    case TrayCommand::Kind::Player:
      if (host.send_player_command) host.send_player_command(app, command.value().player);
      break;
  }
  return framework::Json(nullptr);
}

void push_tray_feed(App& app, TrayFeed value) {
  if (auto* tray = tray_of(app)) tray->push_feed(std::move(value));
}

// With the sender gone, run_tray_feed() finishes at its next wait.
void release_tray_feed(App& app) {
  if (auto* tray = tray_of(app)) tray->replace_feed(std::nullopt);
}

namespace {

double wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts as 0.
  if (ns <= 0) return 0;
  // Whole seconds and the remainder are converted separately, because today's nanosecond count is
  // too large for a double to hold exactly. For example, 1500250000 ns gives 1 * 1000 + 500.25 =
  // 1500.25 ms.
  return static_cast<double>(ns / 1000000000) * 1000 + static_cast<double>(ns % 1000000000) / 1e6;
}

}  // namespace

// Both arguments are taken by value, so they live in the coroutine after tray_state() has
// returned. The outer loop takes up a new value; the inner one works off what that value owes and
// then keeps the progress ticking.
boost::asio::awaitable<void> run_tray_feed(framework::LatestReceiver<TrayFeed> receiver,
                                           framework::Channel channel) {
  try {
    std::shared_ptr<const NowPlaying> current;
    for (;;) {
      const TrayFeed value = receiver.read();
      // What this value still owes the page. A page that has not taken what it was sent
      // gets nothing more until it has: the newest track waits for it, progress ticks that
      // fall into that time are skipped.
      bool owe_track = value.visible;
      bool owe_progress = false;
      bool ticking = false;
      if (value.visible) {
        // A track without a title is treated as none, and the page is then sent a null track,
        // which shows its empty state.
        current = is_titled(value.now_playing.get()) ? value.now_playing : nullptr;
        owe_progress = current != nullptr;
      }
      for (;;) {
        const bool page_full = channel.backlog() >= kFeedBacklog;
        if (owe_track && !page_full) {
          if (!channel.send_json_text(track_event_json(current.get()))) co_return;
          owe_track = false;
        }
        // Progress waits until the track is out, so the page never gets times for a track it has
        // not seen. Both flags imply a non-null current, which makes the dereference valid.
        if (!owe_track && (owe_progress || ticking)) {
          auto p = compute_tray_progress(*current, wall_clock_ms());
          if (!p) {
            owe_progress = ticking = false;
          } else {
            // The backlog is read again because the track sent just above may have filled it.
            if (channel.backlog() < kFeedBacklog) {
              if (!channel.send_json_text(progress_event_json(*p))) co_return;
              owe_progress = false;
            }
            // Set even when the tick was skipped, so the timer keeps running. A playing track at
            // 65 of 200 seconds has the fraction 0.325 and ticks on; a paused or finished one gets
            // its progress once.
            ticking = current->isPlaying && p->fraction < 1;
          }
        }
        // The one-second limit serves both the ticks and another try at a full page. With nothing
        // owed the loop sleeps until a newer value arrives or the sender goes.
        const bool timed = ticking || owe_track || owe_progress;
        const auto waited = co_await receiver.wait(
            timed ? std::optional<Clock::duration>(std::chrono::seconds(1)) : std::nullopt);
        if (waited == framework::LatestWait::SenderGone) co_return;
        // Leaves the inner loop to read the newer value, dropping what the old one still owed; a
        // plain timeout goes round again with the same value.
        if (waited == framework::LatestWait::Newer) break;
      }
    }
  } catch (...) {
    // The runtime is stopping.
  }
}

}  // namespace orvo_desktop::tray
