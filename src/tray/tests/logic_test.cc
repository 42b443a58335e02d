#include "tray/logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvo_desktop::tray {
namespace {

using framework::Monitor;
using framework::PhysicalRect;
using framework::ScreenRect;
using framework::ScreenUnit;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

NowPlaying titled(std::string title) {
  NowPlaying np;
  np.roomId = "r";
  np.title = std::move(title);
  return np;
}

TEST(TrayTooltip, CacheDecidesWhenTheIconChanges) {
  const NowPlaying untitled;
  const NowPlaying empty = titled("");
  const NowPlaying song = titled("Song");
  const NowPlaying shout = titled("SONG");
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    const NowPlaying* np;
    std::optional<std::string> text;   // the tooltip set, if any
    std::optional<std::string> after;  // the cache afterwards
  };
  const Case cases[] = {
      {"nothing plays, nothing cached", std::nullopt, nullptr, std::nullopt, std::nullopt},
      {"untitled, nothing cached", std::nullopt, &untitled, std::nullopt, std::nullopt},
      {"nothing plays after a title", "Song", nullptr, "Orvo", std::nullopt},
      {"empty title counts as none", "Song", &empty, "Orvo", std::nullopt},
      {"first title", std::nullopt, &song, "Song \u00b7 Orvo", "Song"},
      {"same title again", "Song", &song, std::nullopt, "Song"},
      {"letter case differs", "Song", &shout, "SONG \u00b7 Orvo", "SONG"},
  };
  for (const auto& c : cases) {
    auto cache = c.cache;
    EXPECT_EQ(next_tooltip(cache, c.np), c.text) << c.name;
    EXPECT_EQ(cache, c.after) << c.name;
  }
}

Monitor monitor(int x, int y, int w, int h, double scale) {
  Monitor m;
  m.geometry = {x, y, w, h};
  m.work_area = {x, y, w, h};
  m.scale_factor = scale;
  return m;
}

// A monitor whose work area a panel holds back.
Monitor with_panel(Monitor m, PhysicalRect work_area) {
  m.work_area = work_area;
  return m;
}

ScreenRect physical(double x, double y, double w, double h) {
  return {x, y, w, h, ScreenUnit::Physical};
}
// A click as the status area reports it: a point in its logical pixels.
ScreenRect click(double x, double y) { return {x, y, 0, 0, ScreenUnit::Logical}; }

TEST(TrayPlacement, AnchorAndPositionFromTheIcon) {
  struct Case {
    const char* name;
    Monitor monitor;
    ScreenRect icon;
    std::optional<double> height;
    TrayAnchor anchor;
    framework::LogicalPosition position;
  };
  const Monitor hd = monitor(0, 0, 1920, 1080, 1);
  const Monitor uhd = monitor(0, 0, 3840, 2160, 2);
  const Case cases[] = {
      // An icon rectangle at the top, centred at 1900: pushed left so the right edge stays
      // 8 px inside.
      {"top right",
       hd,
       physical(1888, 0, 24, 26),
       std::nullopt,
       {1900, 26, 0, 1920, true},
       {1572, 32}},
      // A click in a 26 px top panel: under the work area's top, not under the click.
      {"click in a top panel",
       with_panel(hd, {0, 26, 1920, 1054}),
       click(1000, 12),
       std::nullopt,
       {1000, 26, 0, 1920, true},
       {830, 32}},
      // A click in a bottom panel: the popover's bottom 6 px above the work area's bottom,
      // with the current height.
      {"click in a bottom panel",
       with_panel(hd, {0, 0, 1920, 1054}),
       click(1000, 1067),
       std::nullopt,
       {1000, 1054, 0, 1920, false},
       {830, 1054 - 6 - 172}},
      {"bottom panel, page height",
       with_panel(hd, {0, 0, 1920, 1054}),
       click(1000, 1067),
       156.0,
       {1000, 1054, 0, 1920, false},
       {830, 1054 - 6 - 156}},
      // A panel on the left holds the popover off it.
      {"left panel",
       with_panel(hd, {40, 0, 1880, 1080}),
       click(20, 300),
       std::nullopt,
       {20, 300, 40, 1920, true},
       {48, 306}},
      // Scale 2: the host's logical point is the logical point; no second halving.
      {"scale 2, top panel",
       with_panel(uhd, {0, 52, 3840, 2108}),
       click(1794, 13),
       std::nullopt,
       {1794, 26, 0, 1920, true},
       {1572, 32}},
      {"scale 2, bottom panel",
       with_panel(uhd, {0, 0, 3840, 2108}),
       click(1000, 1067),
       156.0,
       {1000, 1054, 0, 1920, false},
       {830, 1054 - 6 - 156}},
      // A rectangle in physical pixels is halved before the logical offsets apply.
      {"scale 2, physical rectangle",
       uhd,
       physical(3776, 0, 48, 52),
       std::nullopt,
       {1900, 26, 0, 1920, true},
       {1572, 32}},
      // Narrower than 340 + 2 * 8: the left margin wins.
      {"narrow monitor",
       monitor(100, 0, 300, 800, 1),
       physical(200, 0, 20, 20),
       std::nullopt,
       {210, 20, 100, 400, true},
       {108, 26}},
      // A second monitor to the right keeps its own edges.
      {"second monitor",
       monitor(1920, 0, 1280, 1024, 1),
       physical(1930, 0, 20, 20),
       std::nullopt,
       {1940, 20, 1920, 3200, true},
       {1928, 26}},
      // A panel that holds nothing back (one that hides itself): the point anchors.
      {"panel reserving nothing",
       hd,
       click(1900, 12),
       std::nullopt,
       {1900, 12, 0, 1920, true},
       {1572, 18}},
  };
  for (const auto& c : cases) {
    const TrayAnchor a = compute_anchor(c.monitor, c.icon);
    EXPECT_EQ(a, c.anchor) << c.name;
    const Placement p = place_popover(a, c.height);
    EXPECT_EQ(p.size.width, 340) << c.name;
    EXPECT_EQ(p.size.height, c.height.value_or(172)) << c.name;
    ASSERT_TRUE(p.position) << c.name;
    EXPECT_EQ(p.position->x, c.position.x) << c.name;
    EXPECT_EQ(p.position->y, c.position.y) << c.name;
  }
}

TEST(TrayPlacement, TheSizeTheWindowHasDecides) {
  const TrayAnchor bottom{1000, 1054, 0, 1920, false};
  // A window that kept 172 px while 156 were asked for still ends 6 px above the work area.
  const auto at = popover_position(bottom, {340, 172});
  EXPECT_EQ(at.y + 172, 1054 - 6);
  EXPECT_FALSE(same_position(at, popover_position(bottom, {340, 156})));
  // Wider than asked: still 8 px inside the right edge.
  EXPECT_EQ(popover_position({1900, 26, 0, 1920, true}, {400, 156}).x, 1920 - 8 - 400);

  struct Case {
    framework::LogicalPosition a, b;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{{830, 876}, {830.9, 876.2}, true},
                        {{830, 876}, {831, 876}, false},
                        {{830, 876}, {830, 875.99}, false},
                        {{nan, 10}, {0, 10}, true}};
  for (const auto& c : cases)
    EXPECT_EQ(same_position(c.a, c.b), c.same) << c.a.x << "," << c.a.y << " " << c.b.x;
}

TEST(TrayPlacement, StandByAnchorAndNoAnchor) {
  Monitor m = monitor(0, 0, 1920, 1080, 1);
  m.work_area = {0, 30, 1920, 1050};  // a top panel takes 30 px
  const TrayAnchor a = standby_anchor(m);
  EXPECT_EQ(a, (TrayAnchor{1920 - 178, 30, 0, 1920, true}));
  const Placement p = place_popover(a, std::nullopt);
  EXPECT_EQ(p.position->x, 1920 - 8 - 340);  // 8 px from the right edge
  EXPECT_EQ(p.position->y, 36);              // 6 px under the work area's top

  Monitor hidpi = monitor(0, 0, 3840, 2160, 2);
  hidpi.work_area = {0, 60, 3840, 2100};
  EXPECT_EQ(standby_anchor(hidpi), (TrayAnchor{1920 - 178, 30, 0, 1920, true}));

  const Placement none = place_popover(std::nullopt, 200.0);
  EXPECT_EQ(none.size.height, 200);
  EXPECT_FALSE(none.position);
}

TEST(TrayPlacement, NotANumberTakesTheOtherOperand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(place_popover(TrayAnchor{nan, 10, 0, 1920, true}, std::nullopt).position->x, 1572);
  EXPECT_EQ(place_popover(TrayAnchor{500, 10, nan, nan, true}, std::nullopt).position->x, 330);
}

TEST(TrayHeight, ClampedAndNonFiniteIgnored) {
  struct Case {
    double in;
    std::optional<double> out;
  };
  const Case cases[] = {{20, 64},
                        {1000, 320},
                        {180.5, 180.5},
                        {64, 64},
                        {320, 320},
                        {-5, 64},
                        {std::numeric_limits<double>::infinity(), std::nullopt},
                        {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(clamp_height(c.in), c.out) << c.in;
}

TEST(TrayTiming, ReopenAndReapRulesAtTheirRealBounds) {
  const Clock::time_point hide = Clock::time_point{} + std::chrono::hours(5);
  struct Case {
    Clock::duration since;
    bool ignored;  // a click now does not reopen
    bool reaped;   // the clean-up destroys the window now
  };
  const Case cases[] = {
      {milliseconds(0), true, false},
      {milliseconds(299) + std::chrono::microseconds(999), true, false},
      {milliseconds(300), false, false},
      {milliseconds(2999), false, false},
      {std::chrono::seconds(3), false, true},
      {std::chrono::seconds(3) + nanoseconds(1), false, true},
      {std::chrono::seconds(60), false, true},
  };
  for (const auto& c : cases) {
    const auto ms = std::chrono::duration_cast<milliseconds>(c.since).count();
    EXPECT_EQ(click_follows_hide(hide, hide + c.since), c.ignored) << ms;
    EXPECT_EQ(hidden_long_enough(hide, hide + c.since), c.reaped) << ms;
  }
  // Never hidden (or opened again since): clicks open, nothing is reaped.
  EXPECT_FALSE(click_follows_hide(std::nullopt, hide));
  EXPECT_FALSE(hidden_long_enough(std::nullopt, hide + std::chrono::hours(1)));
}

TEST(TrayPage, OnlyTheTrayPageOfTheTrustedOrigin) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:3018/tray.html", true},
      {"http://localhost:3018/tray.html?x=1", true},
      {"http://localhost:3018/tray.html#top", true},
      {"http://LOCALHOST:3018/tray.html", true},
      {"http://localhost:3018/tray.htm", false},
      {"http://localhost:3018/Tray.html", false},
      {"http://localhost:3018/tray.html/", false},
      {"http://localhost:3018/x/tray.html", false},
      {"http://localhost:3018/", false},
      {"http://localhost:3019/tray.html", false},
      {"https://localhost:3018/tray.html", false},
      {"http://127.0.0.1:3018/tray.html", false},
      {"http://localhost:3018@evil.test/tray.html", false},
      {"file:///tray.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tray_page(c.url), c.ok) << c.url;
}

NowPlaying track(double duration, double position, double at, bool playing) {
  NowPlaying np = titled("T");
  np.durationMs = duration;
  np.positionMs = position;
  np.positionAt = at;
  np.isPlaying = playing;
  return np;
}

TEST(TrayProgress, RoundingTextAndClamping) {
  struct Case {
    const char* name;
    NowPlaying np;
    double now;
    const char* elapsed;
    const char* duration;
    std::uint64_t seconds, total;
    double fraction;
  };
  const Case cases[] = {
      {"paused at 65 s of 210 s", track(210000, 65000, 0, false), 1e12, "1:05", "3:30", 65, 210,
       65000.0 / 210000},
      {"playing, 5 s since the report", track(210000, 60000, 1000, true), 6000, "1:05", "3:30", 65,
       210, 65000.0 / 210000},
      {"62 minutes", track(3725000, 3725000, 0, false), 0, "62:05", "62:05", 3725, 3725, 1},
      {"59.6 s truncates and rounds apart", track(120000, 59600, 0, false), 0, "0:59", "2:00", 60,
       120, 59600.0 / 120000},
      {"half a second rounds up", track(10500, 2500, 0, false), 0, "0:02", "0:10", 3, 11,
       2500.0 / 10500},
      {"beyond the end", track(180000, 170000, 0, true), 20000, "3:00", "3:00", 180, 180, 1},
      {"negative position", track(180000, -4000, 0, false), 0, "0:00", "3:00", 0, 180, 0},
      {"clock behind the report", track(180000, 30000, 5000, true), 1000, "0:30", "3:00", 30, 180,
       30000.0 / 180000},
  };
  for (const auto& c : cases) {
    auto p = compute_tray_progress(c.np, c.now);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->elapsed, c.elapsed) << c.name;
    EXPECT_EQ(p->duration, c.duration) << c.name;
    EXPECT_EQ(p->seconds, c.seconds) << c.name;
    EXPECT_EQ(p->total, c.total) << c.name;
    EXPECT_DOUBLE_EQ(p->fraction, c.fraction) << c.name;
  }
  for (double d : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(compute_tray_progress(track(d, 0, 0, true), 5000)) << d;
}

TEST(TrayProgress, HugeValuesSaturate) {
  auto p = compute_tray_progress(track(1e30, 1e30, 0, false), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p->seconds, std::numeric_limits<std::uint64_t>::max());
}

TEST(TrayEvents, ExactTextsThePageReceives) {
  EXPECT_EQ(track_event_json(nullptr), R"({"kind":"track","data":null})");
  NowPlaying np = track(210000, 65000, 1234, false);
  np.roomName = "Lobby";
  np.volume = 40;
  np.canPlay = true;
  EXPECT_EQ(track_event_json(&np),
            R"({"kind":"track","data":{"roomId":"r","roomName":"Lobby","title":"T",)"
            R"("publisher":null,"thumbnailUrl":null,"durationMs":210000,"positionMs":65000,)"
            R"("positionAt":1234,"volume":40,"isPlaying":false,"canPlay":true,)"
            R"("canSkip":false}})");
  EXPECT_EQ(progress_event_json(*compute_tray_progress(track(200000, 50000, 0, false), 0)),
            R"({"kind":"progress","data":{"elapsed":"0:50","duration":"3:20","seconds":50,)"
            R"("total":200,"fraction":0.25}})");
}

TEST(TrayCommands, VolumeAndCommandTexts) {
  struct Case {
    const char* text;
    std::optional<unsigned> volume;  // for volume texts that parse
    const char* error;               // nullptr: accepted
  };
  const Case cases[] = {
      {"volume:100", 100u, nullptr},
      {"volume:0", 0u, nullptr},
      {"volume:0007", 7u, nullptr},
      {"volume:+050", 50u, nullptr},
      {"volume:101", {}, "Invalid volume"},
      {"volume:256", {}, "Invalid volume"},
      {"volume:", {}, "Invalid volume"},
      {"volume:+", {}, "Invalid volume"},
      {"volume:-", {}, "Invalid volume"},
      {"volume:-1", {}, "Invalid volume"},
      {"volume:++5", {}, "Invalid volume"},
      {"volume:5 ", {}, "Invalid volume"},
      {"volume: 5", {}, "Invalid volume"},
      {"volume:1.5", {}, "Invalid volume"},
      {"volume:1e2", {}, "Invalid volume"},
      {"volume:99999999999", {}, "Invalid volume"},
      {"previous", {}, "Unknown tray command"},
      {"resume", {}, "Unknown tray command"},
      {"Play-Pause", {}, "Unknown tray command"},
      {"open ", {}, "Unknown tray command"},
      {"", {}, "Unknown tray command"},
      {"Volume:5", {}, "Unknown tray command"},
  };
  for (const auto& c : cases) {
    auto r = parse_tray_command(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value().kind, TrayCommand::Kind::Volume) << c.text;
    EXPECT_EQ(r.value().volume, *c.volume) << c.text;
  }
  for (const char* player : {"play-pause", "next", "mute"}) {
    auto r = parse_tray_command(player);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().kind, TrayCommand::Kind::Player);
    EXPECT_EQ(r.value().player, player);
  }
  ASSERT_TRUE(parse_tray_command("open").ok());
  EXPECT_EQ(parse_tray_command("open").value().kind, TrayCommand::Kind::Open);
}

}  // namespace
}  // namespace orvo_desktop::tray
