#pragma once
// The tray: the status-area icon with its menu and tooltip, the now-playing popover window
// "tray" beside it, and the feed that keeps the popover's page up to date.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"
#include "framework/latest.h"
#include "framework/status_item.h"
#include "main/now_playing.h"
#include "tray/logic.h"

namespace orvo_desktop::tray {

// What the tray's value channel carries: hidden, or shown with the player window's report.
struct TrayFeed {
  bool visible = false;
  std::shared_ptr<const NowPlaying> now_playing;  // Visible only; may be absent
};

// What the tray needs of the shell.
struct TrayHost {
  std::function<framework::WindowPtr(framework::App&)> player_window;
  std::function<void(framework::App&)> show_player_window;
  std::function<void(framework::App&, std::string_view)> send_player_command;
  std::function<std::shared_ptr<const NowPlaying>(framework::App&)> player_now_playing;
};

// One value behind a lock of its own, taken only for the copy or the call.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Where the popover was last put: the anchor it was placed by and the position asked for.
struct PlacedPopover {
  TrayAnchor anchor;
  framework::LogicalPosition at;
};

// The tray's managed state: six values, each behind its own lock, never two held at once
// and none held across a window, icon or menu operation.
class Tray {
 public:
  explicit Tray(TrayHost host = {}) : host_(std::move(host)) {}

  std::optional<std::string> tooltip_exchange(
      const std::function<std::optional<std::string>(std::optional<std::string>&)>& fn) {
    return tooltip_.with(fn);
  }
  void clear_tooltip() { tooltip_.set(std::nullopt); }
  std::optional<std::string> tooltip() const { return tooltip_.get(); }

  std::optional<TrayAnchor> anchor() const { return anchor_.get(); }
  void set_anchor(TrayAnchor a) { anchor_.set(a); }

  // Replaces the sending side; the old one is dropped once the lock is let go, which ends its
  // feed task.
  void replace_feed(std::optional<framework::LatestSender<TrayFeed>> next) {
    std::optional<framework::LatestSender<TrayFeed>> old;
    feed_.with([&](auto& feed) {
      old.swap(feed);
      feed = std::move(next);
    });
  }
  // Sends on the current feed, if any.
  void push_feed(TrayFeed value) {
    feed_.with([&](auto& feed) {
      if (feed) (void)feed->send(std::move(value));
    });
  }

  std::optional<PlacedPopover> placed() const { return placed_.get(); }
  void set_placed(std::optional<PlacedPopover> p) { placed_.set(p); }

  std::optional<double> height() const { return height_.get(); }
  void set_height(double h) { height_.set(h); }

  std::optional<Clock::time_point> hidden_at() const { return hidden_at_.get(); }
  void clear_hidden_at() { hidden_at_.set(std::nullopt); }
  // Sets the time of a hide unless one is already set; true when it set it.
  bool mark_hidden(Clock::time_point now) {
    return hidden_at_.with([&](auto& at) {
      if (at) return false;
      at = now;
      return true;
    });
  }

  const TrayHost& host() const { return host_; }

 private:
  TrayHost host_;
  Locked<std::optional<std::string>> tooltip_;
  Locked<std::optional<TrayAnchor>> anchor_;
  Locked<std::optional<framework::LatestSender<TrayFeed>>> feed_;
  Locked<std::optional<PlacedPopover>> placed_;
  Locked<std::optional<double>> height_;
  Locked<std::optional<Clock::time_point>> hidden_at_;
};

// The icon. Main thread.
framework::Result<void> set_tray_enabled(framework::App& app, bool on);
void refresh_tray(framework::App& app);
void handle_tray_menu_event(framework::App& app, const std::string& id);
void handle_tray_icon_event(framework::App& app, const framework::StatusItemEvent& event);

// The popover. Main thread, except reap_hidden_tray, a task.
void open_tray_popover(framework::App& app);
void activate_tray(framework::App& app);
std::optional<TrayAnchor> compute_tray_anchor(framework::App& app,
                                              const framework::ScreenRect& icon);
void toggle_tray_popover(framework::App& app, std::optional<TrayAnchor> anchor);
void place_tray_popover(framework::App& app, framework::WebviewWindow& window);
// The popover's window has changed its size or position: when the size it really has puts it
// elsewhere than the placement assumed, it moves there. Main thread.
void follow_tray_size(framework::WebviewWindow& window);
void hide_tray_popover(framework::App& app);
void hide_blurred_tray(framework::WebviewWindow& window);
void mark_tray_hidden(framework::App& app);
boost::asio::awaitable<void> reap_hidden_tray(framework::App& app);
framework::WindowSettings tray_window_settings();

// The feed and the tray page's commands.
framework::Result<void> check_tray_caller(const framework::WebviewWindow& window);
framework::CommandResult tray_state(framework::WebviewWindow& window, framework::Channel channel);
void tray_resize(framework::App& app, double height);
framework::CommandResult tray_command(framework::App& app, std::string_view command);
void push_tray_feed(framework::App& app, TrayFeed value);
void release_tray_feed(framework::App& app);
// At most this many messages wait for a page that does not take them; later ones are held
// back (a progress tick is skipped, a track is sent once the page has caught up).
inline constexpr std::size_t kFeedBacklog = 8;
boost::asio::awaitable<void> run_tray_feed(framework::LatestReceiver<TrayFeed> receiver,
                                           framework::Channel channel);

// The tray page script, embedded in the program.
std::string_view tray_page_script();

}  // namespace orvo_desktop::tray
