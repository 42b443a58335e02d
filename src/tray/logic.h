#pragma once
// The tray's decisions that need no toolkit: the tooltip cache, where the popover goes, the
// timing rules of hiding and reopening, the progress the page shows, the page's command
// texts, and which page the popover may show.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "framework/result.h"
#include "framework/status_item.h"
#include "framework/window.h"
#include "main/now_playing.h"

namespace orvo_desktop::tray {

inline constexpr std::string_view kTrayId = "orvo";
inline constexpr std::string_view kTrayLabel = "tray";
inline constexpr std::string_view kTrayPageUrl = ORVO_TRUSTED_ORIGIN_TEXT "/tray.html";
inline constexpr std::string_view kProductTooltip = "Orvo";
inline constexpr double kPopoverWidth = 340;
inline constexpr double kPopoverHeight = 172;
inline constexpr double kMinHeight = 64;
inline constexpr double kMaxHeight = 320;
inline constexpr std::string_view kCallerRefusal = "Tray controls are only available to the tray";

using Clock = std::chrono::steady_clock;

// Where the popover is anchored, in logical pixels of the icon's monitor. The popover keeps
// to the monitor's work area, off every panel: `y` is never above the work area's top when
// the popover opens below it, nor under its bottom when it opens above.
struct TrayAnchor {
  double x = 0;      // the icon's horizontal centre
  double y = 0;      // its bottom edge when below, else its top edge, within the work area
  double left = 0;   // the work area's left edge
  double right = 0;  // the work area's right edge
  bool below = true;
  bool operator==(const TrayAnchor&) const = default;
};

// A present title that is not empty.
bool is_titled(const NowPlaying* np);

// The tooltip cache rule. `cache` is the title the icon shows (none: the product text);
// gives the new tooltip text when the icon's tooltip has to change, updating the cache.
std::optional<std::string> next_tooltip(std::optional<std::string>& cache, const NowPlaying* np);

// The anchor from the icon's rectangle, in the pixels the status area gave it, on the monitor
// that holds it. The status area gives only the point clicked, which lies in its panel, so
// on a panel that holds the work area back the work area's edge is what anchors the popover.
TrayAnchor compute_anchor(const framework::Monitor& monitor, const framework::ScreenRect& icon);

// Before any click: 8 px from the right edge and at the top of the primary work area.
TrayAnchor standby_anchor(const framework::Monitor& primary);

struct Placement {
  framework::LogicalSize size;
  std::optional<framework::LogicalPosition> position;  // none: the window stays where it is
};
// The size the popover asks for, and where it goes if it gets that size.
Placement place_popover(const std::optional<TrayAnchor>& anchor, std::optional<double> height);
// Where a popover of `size`, the size the window really has, goes.
framework::LogicalPosition popover_position(const TrayAnchor& anchor, framework::LogicalSize size);
// Positions as the window takes them: in whole logical pixels.
bool same_position(framework::LogicalPosition a, framework::LogicalPosition b);

// The page's height, held within 64..320; none for a height that is not finite.
std::optional<double> clamp_height(double height);

// A click that follows a hide by less than 300 ms never reopens the popover (the hide was
// most likely that same click taking the focus away).
bool click_follows_hide(std::optional<Clock::time_point> hidden_at, Clock::time_point now);
// A hidden popover is destroyed once it has been hidden for 3 whole seconds.
bool hidden_long_enough(std::optional<Clock::time_point> hidden_at, Clock::time_point now);

// The popover's page: the trusted origin and the path "/tray.html" exactly.
bool is_tray_page(std::string_view url);

struct TrayProgress {
  std::string elapsed;
  std::string duration;
  std::uint64_t seconds = 0;
  std::uint64_t total = 0;
  double fraction = 0;
};
std::optional<TrayProgress> compute_tray_progress(const NowPlaying& np, double now_ms);

// The page's messages, with their members in the order the page expects.
std::string track_event_json(const NowPlaying* titled);
std::string progress_event_json(const TrayProgress& p);

// The volume after "volume:": one optional "+", then ASCII digits worth at most 100.
std::optional<unsigned> parse_volume(std::string_view text);

struct TrayCommand {
  enum class Kind { Open, Volume, Player } kind = Kind::Open;
  std::string player;  // Player: "play-pause", "next" or "mute"
  unsigned volume = 0;
};
framework::Result<TrayCommand> parse_tray_command(std::string_view text);

}  // namespace orvo_desktop::tray
