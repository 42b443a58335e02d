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

// The tray's managed state: five values, each behind its own lock, never two held at once
// and none held across a window, icon or menu operation.
class Tray {
 public:
  explicit Tray(TrayHost host = {}) : host_(std::move(host)) {}

  std::optional<std::string> tooltip_exchange(
      const std::function<std::optional<std::string>(std::optional<std::string>&)>& fn) {
    std::lock_guard lock(tooltip_mutex_);
    return fn(tooltip_);
  }
  void clear_tooltip() {
    std::lock_guard lock(tooltip_mutex_);
    tooltip_.reset();
  }
  std::optional<std::string> tooltip() const {
    std::lock_guard lock(tooltip_mutex_);
    return tooltip_;
  }

  std::optional<TrayAnchor> anchor() const {
    std::lock_guard lock(anchor_mutex_);
    return anchor_;
  }
  void set_anchor(TrayAnchor a) {
    std::lock_guard lock(anchor_mutex_);
    anchor_ = a;
  }

  // Replaces the sending side; the old one is dropped, which ends its feed task.
  void replace_feed(std::optional<framework::LatestSender<TrayFeed>> next) {
    std::optional<framework::LatestSender<TrayFeed>> old;
    std::lock_guard lock(feed_mutex_);
    old.swap(feed_);
    feed_ = std::move(next);
  }
  // Sends on the current feed, if any.
  void push_feed(TrayFeed value) {
    std::lock_guard lock(feed_mutex_);
    if (feed_) (void)feed_->send(std::move(value));
  }

  std::optional<double> height() const {
    std::lock_guard lock(height_mutex_);
    return height_;
  }
  void set_height(double h) {
    std::lock_guard lock(height_mutex_);
    height_ = h;
  }

  std::optional<Clock::time_point> hidden_at() const {
    std::lock_guard lock(hidden_mutex_);
    return hidden_at_;
  }
  void clear_hidden_at() {
    std::lock_guard lock(hidden_mutex_);
    hidden_at_.reset();
  }
  // Sets the time of a hide unless one is already set; true when it set it.
  bool mark_hidden(Clock::time_point now) {
    std::lock_guard lock(hidden_mutex_);
    if (hidden_at_) return false;
    hidden_at_ = now;
    return true;
  }

  const TrayHost& host() const { return host_; }

 private:
  TrayHost host_;
  mutable std::mutex tooltip_mutex_;
  std::optional<std::string> tooltip_;
  mutable std::mutex anchor_mutex_;
  std::optional<TrayAnchor> anchor_;
  mutable std::mutex feed_mutex_;
  std::optional<framework::LatestSender<TrayFeed>> feed_;
  mutable std::mutex height_mutex_;
  std::optional<double> height_;
  mutable std::mutex hidden_mutex_;
  std::optional<Clock::time_point> hidden_at_;
};

// The icon (5.101). Main thread.
framework::Result<void> set_tray_enabled(framework::App& app, bool on);
void refresh_tray(framework::App& app);
void handle_tray_menu_event(framework::App& app, const std::string& id);
void handle_tray_icon_event(framework::App& app, const framework::StatusItemEvent& event);

// The popover. Main thread, except reap_hidden_tray, a task.
void open_tray_popover(framework::App& app);
void activate_tray(framework::App& app);
std::optional<TrayAnchor> compute_tray_anchor(framework::App& app,
                                              const framework::PhysicalRect& icon);
void toggle_tray_popover(framework::App& app, std::optional<TrayAnchor> anchor);
void place_tray_popover(framework::App& app, framework::WebviewWindow& window);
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
