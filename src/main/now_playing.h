#pragma once
// What the player page reports it is playing, and the short command texts that travel the
// other way into the player page.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace orvo_desktop {

struct NowPlaying {
  std::optional<std::string> roomId;
  std::optional<std::string> roomName;
  std::optional<std::string> title;
  std::optional<std::string> publisher;
  std::optional<std::string> thumbnailUrl;
  double durationMs = 0;
  double positionMs = 0;
  double positionAt = 0;
  double volume = 0;
  bool isPlaying = false;
  bool canPlay = false;
  bool canSkip = false;

  // Field by field; numbers compare numerically.
  bool operator==(const NowPlaying&) const = default;
};

// Reads a report given either as an object (by key, other keys ignored) or as an array of
// exactly twelve values in field order. The failure text describes what did not fit and is
// meant to go into the router's invalid-argument failure.
framework::Result<NowPlaying> read_now_playing(const framework::Json& value);

// One compact JSON object with all twelve keys in field order; absent texts and numbers that
// are not finite are null, other numbers in their shortest round-trip form.
std::string write_now_playing(const NowPlaying& state);

// The latest report per window label. Entries are replaced whole and shared read-only.
class NowPlayingStates {
 public:
  // Stores the report unless an equal one is already stored; true when it changed anything.
  bool store(const std::string& label, const NowPlaying& state);
  std::shared_ptr<const NowPlaying> get(const std::string& label) const;
  // True when the window's last report names a room.
  bool in_room(const std::string& label) const;
  void remove(const std::string& label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const NowPlaying>, std::less<>> entries_;
};

// Player commands waiting for the main page, in arrival order.
class PendingCommands {
 public:
  void push(std::string text);
  // Takes every queued text out in order and hands each to `deliver` while the queue is
  // locked, so a text queued meanwhile cannot overtake them. `deliver` must not wait.
  void drain(const std::function<void(const std::string&)>& deliver);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The script that dispatches the DOM event "orvo-command" with `text` as its detail. The
// text is quoted as a JSON string with only the escapes JSON requires.
std::string page_command_script(std::string_view text);

// Dispatches a page command into any window offering evaluate_script (fire and forget).
template <class Window>
void send_page_command(Window& window, std::string_view text) {
  (void)window.evaluate_script(page_command_script(text));
}

// What player commands need of the running application.
class PlayerHost {
 public:
  virtual ~PlayerHost() = default;
  // The player window's label: "floating" when it exists, else "main", else none.
  virtual std::optional<std::string> player_window_label() = 0;
  // send_page_command into the window with this label; a window gone meanwhile is ignored.
  virtual void send_page_command(const std::string& label, const std::string& text) = 0;
  // Opens "main" at "/library" when it does not exist, and brings it forward.
  virtual void show_main_window() = 0;
};

// Delivers a player command to the player window, or queues it and opens "main". A
// "play-pause" outside a room (or while queued) is sent as "resume", since pausing is
// meaningless there and the page should start playing.
void send_player_command(PlayerHost& host, PendingCommands& pending, const NowPlayingStates& states,
                         std::string_view text);

// The player window's report, only when it names a room.
std::shared_ptr<const NowPlaying> player_now_playing(const std::optional<std::string>& player_label,
                                                     const NowPlayingStates& states);

// The body of the `now_playing` command. `check_origin` is the trusted-origin gate of the
// calling window; `on_changed` runs (outside any lock) when the stored report changed, and
// is where the application menu and the tray get refreshed.
framework::CommandResult now_playing(const std::function<framework::Result<void>()>& check_origin,
                                     const std::string& window_label, const NowPlaying& state,
                                     NowPlayingStates& states,
                                     const std::function<void()>& on_changed);

}  // namespace orvo_desktop
