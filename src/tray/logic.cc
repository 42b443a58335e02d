#include "tray/logic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "framework/url.h"

namespace orvo_desktop::tray {

bool is_titled(const NowPlaying* np) { return np && np->title && !np->title->empty(); }

std::optional<std::string> next_tooltip(std::optional<std::string>& cache, const NowPlaying* np) {
  if (!is_titled(np)) {
    if (!cache) return std::nullopt;
    cache.reset();
    return std::string(kProductTooltip);
  }
  if (cache && *cache == *np->title) return std::nullopt;
  cache = *np->title;
  return *np->title + " \u00b7 " + std::string(kProductTooltip);
}

namespace {
// The work area, or the whole monitor when the display reports none.
const framework::PhysicalRect& usable_area(const framework::Monitor& m) {
  const auto& wa = m.work_area;
  return wa.width > 0 && wa.height > 0 ? wa : m.geometry;
}
}  // namespace

TrayAnchor compute_anchor(const framework::Monitor& m, const framework::ScreenRect& icon) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1;
  const double k = icon.unit == framework::ScreenUnit::Logical ? s : 1;
  const double px = icon.x * k, py = icon.y * k, w = icon.width * k, h = icon.height * k;
  const auto& wa = usable_area(m);
  TrayAnchor a;
  a.below = (m.geometry.y + m.geometry.height * 0.5) > py;
  a.x = (px + w * 0.5) / s;
  a.y = a.below ? std::max(py + h, static_cast<double>(wa.y)) / s
                : std::min(py, static_cast<double>(wa.y) + wa.height) / s;
  a.left = wa.x / s;
  a.right = (static_cast<double>(wa.x) + wa.width) / s;
  return a;
}

TrayAnchor standby_anchor(const framework::Monitor& primary) {
  const double s = primary.scale_factor > 0 ? primary.scale_factor : 1;
  const auto& wa = primary.work_area;
  TrayAnchor a;
  a.right = (wa.x + wa.width) / s;
  a.left = wa.x / s;
  a.y = wa.y / s;
  a.x = a.right - kPopoverWidth / 2 - 8;
  a.below = true;
  return a;
}

namespace {
// min and max that take the other operand when one is not a number.
double nan_min(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}
double nan_max(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
}
}  // namespace

framework::LogicalPosition popover_position(const TrayAnchor& a, framework::LogicalSize size) {
  const double x = nan_max(nan_min(a.x - size.width / 2, a.right - size.width - 8), a.left + 8);
  const double y = a.below ? a.y + 6 : a.y - 6 - size.height;
  return {x, y};
}

bool same_position(framework::LogicalPosition a, framework::LogicalPosition b) {
  auto whole = [](double v) { return std::isnan(v) ? 0.0 : std::trunc(v); };
  return whole(a.x) == whole(b.x) && whole(a.y) == whole(b.y);
}

Placement place_popover(const std::optional<TrayAnchor>& anchor, std::optional<double> height) {
  Placement p;
  p.size = {kPopoverWidth, height.value_or(kPopoverHeight)};
  if (anchor) p.position = popover_position(*anchor, p.size);
  return p;
}

std::optional<double> clamp_height(double height) {
  if (!std::isfinite(height)) return std::nullopt;
  return std::min(std::max(height, kMinHeight), kMaxHeight);
}

bool click_follows_hide(std::optional<Clock::time_point> hidden_at, Clock::time_point now) {
  if (!hidden_at) return false;
  const auto elapsed = now - *hidden_at;
  return elapsed < std::chrono::milliseconds(300);
}

bool hidden_long_enough(std::optional<Clock::time_point> hidden_at, Clock::time_point now) {
  if (!hidden_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *hidden_at).count() > 2;
}

bool is_tray_page(std::string_view url) {
  if (framework::serialize_origin(url) != build::kTrustedOrigin) return false;
  auto parts = framework::split_url(url);
  if (!parts) return false;
  std::string_view path = parts->path_and_rest;
  path = path.substr(0, path.find_first_of("?#"));
  return path == "/tray.html";
}

namespace {

std::string clock_text(double ms) {
  const double secs = std::trunc(ms / 1000);
  const std::uint64_t s = !(secs > 0) ? 0
                          : secs >= 18446744073709551616.0
                              ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(secs);
  const std::uint64_t rest = s % 60;
  return std::to_string(s / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// Rounded to the nearest whole second, halves away from zero, saturating.
std::uint64_t whole_seconds(double ms) {
  const double r = std::round(ms / 1000);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::optional<TrayProgress> compute_tray_progress(const NowPlaying& np, double now_ms) {
  const double d = np.durationMs;
  if (!(d > 0)) return std::nullopt;
  const double extra = np.isPlaying ? std::max(now_ms - np.positionAt, 0.0) : 0.0;
  double e = np.positionMs + extra;
  if (std::isnan(e)) e = 0;
  e = std::clamp(e, 0.0, d);
  TrayProgress p;
  p.elapsed = clock_text(e);
  p.duration = clock_text(d);
  p.seconds = whole_seconds(e);
  p.total = whole_seconds(d);
  p.fraction = e / d;
  return p;
}

std::string track_event_json(const NowPlaying* titled) {
  return std::string("{\"kind\":\"track\",\"data\":") +
         (titled ? write_now_playing(*titled) : "null") + "}";
}

std::string progress_event_json(const TrayProgress& p) {
  nlohmann::ordered_json data;
  data["elapsed"] = p.elapsed;
  data["duration"] = p.duration;
  data["seconds"] = p.seconds;
  data["total"] = p.total;
  data["fraction"] = p.fraction;
  return "{\"kind\":\"progress\",\"data\":" + data.dump() + "}";
}

std::optional<unsigned> parse_volume(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value > 100) return std::nullopt;
  return value;
}

framework::Result<TrayCommand> parse_tray_command(std::string_view text) {
  TrayCommand c;
  if (text == "open") return c;
  constexpr std::string_view kVolume = "volume:";
  if (text.starts_with(kVolume)) {
    auto v = parse_volume(text.substr(kVolume.size()));
    if (!v) return framework::fail("Invalid volume");
    c.kind = TrayCommand::Kind::Volume;
    c.volume = *v;
    return c;
  }
  if (text == "play-pause" || text == "next" || text == "mute") {
    c.kind = TrayCommand::Kind::Player;
    c.player = std::string(text);
    return c;
  }
  return framework::fail("Unknown tray command");
}

}  // namespace orvo_desktop::tray
