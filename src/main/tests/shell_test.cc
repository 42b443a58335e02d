/*
 * Feeds tables of inputs to the shell's small decision functions and to the typed reader of
 * command arguments, and compares the results with literals. No application or window is created:
 * placement is computed from a bare Monitor value and the origin check runs on plain URL strings.
 * Each test builds its own data, so the tests share no state and can run in any order.
 */
#include "main/shell.h"

#include <gtest/gtest.h>

#include "framework/args.h"

namespace orvo_desktop {
namespace {

// The first switch spelled exactly "--route=" settles the result even when its path is bad:
// "--route=bad" followed by "--route=/b" yields nothing. The scan includes index 0, and an
// accepted path comes back unaltered, with query, fragment and "%20" intact.
TEST(RouteArgument, TakesOnlyTheFirstRouteSwitchAndOnlyAnAbsolutePath) {
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    std::optional<std::string> route;
  } cases[] = {
      {{"orvo"}, std::nullopt},
      {{"orvo", "--route=/room/abc"}, "/room/abc"},
      {{"orvo", "--route=/a?x=1#y"}, "/a?x=1#y"},
      {{"orvo", "--route=/a%20b"}, "/a%20b"},
      {{"orvo", "--route=//other/x"}, std::nullopt},
      {{"orvo", "--route=room"}, std::nullopt},
      {{"orvo", "--route="}, std::nullopt},
      {{"orvo", "--route=/a", "--route=/b"}, "/a"},
      {{"orvo", "--route=bad", "--route=/b"}, std::nullopt},
      {{"orvo", "--background", "--route=/x"}, "/x"},
      {{"--route=/first", "orvo"}, "/first"},
      {{"orvo", "--ROUTE=/x"}, std::nullopt},
      {{"orvo", "-route=/x", "--route=/y"}, "/y"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since every row reports from the same source line.
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(route_argument(c.argv), c.route) << joined;
  }
}

TEST(FloatingPosition, SitsTwentyFourLogicalPixelsInsideTheBottomRightCorner) {
  framework::Monitor hidpi;
  hidpi.geometry = {0, 0, 2560, 1440};
  hidpi.scale_factor = 2;
  // The geometry is in physical pixels, so it is scaled first: 2560 / 2 - 480 - 24 = 776 and 1440
  // / 2 - 314 - 24 = 382.
  auto p = floating_position(hidpi);
  EXPECT_DOUBLE_EQ(p.x, 776);
  EXPECT_DOUBLE_EQ(p.y, 382);

  framework::Monitor second;
  second.geometry = {1920, 0, 1920, 1080};
  second.scale_factor = 1;
  p = floating_position(second);
  // This monitor starts at x = 1920, so its right edge is 1920 + 1920 = 3840. Ignoring the offset
  // would put the window on the neighbouring screen.
  EXPECT_DOUBLE_EQ(p.x, 3840 - 504);
  EXPECT_DOUBLE_EQ(p.y, 1080 - 338);
}

TEST(CheckTrustedOrigin, AcceptsOnlyTheLocalOrigin) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://localhost:3018/library?x=1", true},
      {"http://localhost:3018/", true},
      {"http://127.0.0.1:3018/library", false},
      {"https://localhost:3018/", false},
      {"http://localhost:3019/", false},
      {"about:blank", false},
      {"https://www.youtube.com/embed/abc", false},
      // What the service answers under the forwarded paths is not a page of the application.
      {"http://localhost:3018/api", false},
      {"http://localhost:3018/api/", false},
      {"http://localhost:3018/api/rooms?x=1", false},
      {"http://localhost:3018/api#x", false},
      {"http://localhost:3018/_halde", false},
      {"http://localhost:3018/_halde/x", false},
      {"http://localhost:3018/apis", true},
      {"http://localhost:3018/library/api", true},
      {"http://localhost:3018/_haldex", true},
  };
  for (const auto& c : cases) {
    auto r = check_trusted_url(std::string(c.url));
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Untrusted desktop origin");
    }
  }
  // A failure to obtain the URL keeps its own message instead of becoming the origin error.
  auto gone = check_trusted_url(framework::Failure{"the webview of window main is gone"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "the webview of window main is gone");
}

TEST(Args, ExtractsEachKindAndNamesKeyAndCommandOnFailure) {
  framework::Invocation inv;
  inv.name = "launcher_reply";
  inv.args = framework::Json::parse(R"({"id": 7, "neg": -1, "half": 1.5, "big": 4294967296,
      "max": 4294967295, "s": "text", "n": 2.5, "i": 3, "b": true, "nul": null, "extra": {}})");
  framework::Args a(inv);
  EXPECT_EQ(a.u32("id").value(), 7u);
  EXPECT_EQ(a.u32("max").value(), 4294967295u);
  // Nothing is coerced or rounded: 4294967296 is one past the largest 32-bit value, and 1.5 is not
  // an integer.
  for (const char* bad : {"neg", "half", "big", "s", "b", "nul", "missing"}) {
    auto r = a.u32(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find(std::string("`") + bad + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("`launcher_reply`"), std::string::npos) << r.error();
  }
  EXPECT_EQ(a.text("s").value(), "text");
  EXPECT_FALSE(a.text("i").ok());
  EXPECT_DOUBLE_EQ(a.number("n").value(), 2.5);
  EXPECT_DOUBLE_EQ(a.number("i").value(), 3);
  EXPECT_FALSE(a.number("s").ok());
  EXPECT_TRUE(a.boolean("b").value());
  EXPECT_FALSE(a.boolean("i").ok());
  // A null that is present is a value for any(), while a missing key is a failure. optional_text()
  // treats both as no text, yet still rejects a number.
  EXPECT_EQ(a.any("extra").value(), framework::Json::object());
  EXPECT_TRUE(a.any("nul").value().is_null());
  EXPECT_FALSE(a.any("missing").ok());
  EXPECT_EQ(a.optional_text("nul").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("missing").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("s").value(), "text");
  EXPECT_FALSE(a.optional_text("i").ok());
}

}  // namespace
}  // namespace orvo_desktop
