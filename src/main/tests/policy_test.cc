/*
 * Table-driven tests for the address rules: parsing, embed hosts, navigation, new windows and the
 * operations that open links. The rules take what they depend on as arguments, so most cases pass
 * a FakeOpener in place of the system browser and, where an operation asks for one, a gate that
 * accepts or refuses the calling origin. A case then checks both the returned decision or error
 * text and the list of addresses that reached the opener. The last test calls the real system
 * opener and changes the process environment to do so.
 */
#include "main/policy.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo_desktop {
namespace {

// Records what it was asked to open and answers with a preset result.
struct FakeOpener {
  std::vector<std::string> opened;
  // Empty means every open succeeds. It is read at call time, so a test may set it after fn() has
  // handed out an opener, or between two calls.
  std::optional<std::string> failure;
  // The returned callable keeps a pointer to this object, so the FakeOpener must outlive every use
  // of it.
  SystemOpener fn() {
    return [this](std::string url) -> framework::Result<void> {
      // Recorded before the failure check, so a failed open still shows up as an attempt.
      opened.push_back(std::move(url));
      if (failure) return framework::fail(*failure);
      return {};
    };
  }
};

OriginGate trusted() {
  return [] { return framework::Result<void>(); };
}
// Its text differs from the other errors expected here, so a test can tell that the gate refused
// and not a later check.
OriginGate untrusted() {
  return [] { return framework::Result<void>(framework::fail("Untrusted desktop origin")); };
}

// The path "/a/./b/../c" drops "." and lets ".." remove "b", giving "/a/c", and a port that is the
// scheme's default disappears. User info stays in href but is no part of origin. A blob address
// takes the origin of the address inside it.
TEST(ParseUrl, NormalisesLikeABrowser) {
  const struct {
    const char* input;
    const char* href;  // nullptr: not a URL
    // The text "null" is the serialised form of an opaque origin, as for mailto or data; nullptr
    // only accompanies a row that must not parse.
    const char* origin;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "https://example.com"},
      {"https://example.com:443/a/./b/../c?q=a b#f g", "https://example.com/a/c?q=a%20b#f%20g",
       "https://example.com"},
      {"  http://localhost:3018/library?x=1\n", "http://localhost:3018/library?x=1",
       "http://localhost:3018"},
      {"http://localhost:80/", "http://localhost/", "http://localhost"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "https://example.com"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/", "https://example.com"},
      {"https://b\xC3\xBC"
       "cher.example/\xC3\xA9",
       "https://xn--bcher-kva.example/%C3%A9", "https://xn--bcher-kva.example"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
      {"mailto:someone@example.com?subject=Hi there",
       "mailto:someone@example.com?subject=Hi%20there", "null"},
      {"about:blank", "about:blank", "null"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", "null"},
      {"blob:http://localhost:3018/3f2a", "blob:http://localhost:3018/3f2a",
       "http://localhost:3018"},
      {"blob:null/3f2a", "blob:null/3f2a", "null"},
      {"file:///etc/hosts", "file:///etc/hosts", "null"},
      {"not a url", nullptr, nullptr},
      {"/library", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://exa mple.com/", nullptr, nullptr},
      {"https://example.com:99999/", nullptr, nullptr},
      {"https://example.com:8x/", nullptr, nullptr},
      {"1http://example.com/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.input);
    // Rejected rows stop here, since there is neither a parsed value to dereference nor an
    // expected text to compare.
    if (!c.href) {
      EXPECT_FALSE(u) << c.input;
      continue;
    }
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href, c.href) << c.input;
    EXPECT_EQ(u->origin, c.origin) << c.input;
  }
}

// A bare suffix is not enough: "notyoutube.com" ends in "youtube.com" but has no dot before it,
// while "youtube.com.example.net" has the name in the wrong place. The empty host and a lone dot
// must not match either.
TEST(EmbedHosts, ExactOrDotSuffixInAnyCase) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"youtube.com", true},
      {"www.youtube-nocookie.com", true},
      {"WWW.YOUTUBE.COM", true},
      {"ads.DOUBLECLIC\xE2\x84\xAA.NET", true},  // KELVIN SIGN lower-cases to "k"
      {"rr3---sn-abc.googlevideo.com", true},
      {"i.sndcdn.com", true},
      {"newassets.hcaptcha.com", true},
      {"notyoutube.com", false},
      {"youtube.com.example.net", false},
      {"youtube.co", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_embed_host(c.host), c.allowed) << c.host;
}

// Service paths match by whole segment and exact case: "/api" and "/api/x" are refused, "/apiary"
// and "/API/x" are not. The decision rests on the normalised address, so
// "/library/../api/evil.html" counts as "/api/evil.html". Scheme, host and port must all agree to
// be the application's own origin, which is why port 3019 goes out to the browser.
TEST(NavigationPolicy, StaysOnOwnAndAllowedPagesAndSendsTheRestOut) {
  const struct {
    const char* url;
    bool allowed;
    // Never true together with allowed: a navigation stays in the window, goes to the browser, or
    // is dropped without either.
    bool opened;
  } cases[] = {
      {"http://localhost:3018/library", true, false},
      {"http://localhost:3018/library?next=/api/x", true, false},
      {"http://localhost:3018/apiary", true, false},
      {"http://localhost:3018/_haldex", true, false},
      {"http://localhost:3018/API/x", true, false},
      // What the local server hands on to the service is no page of the application, in the
      // top frame or in any other: it would share the page's origin and reach its bridge.
      {"http://localhost:3018/api", false, false},
      {"http://localhost:3018/api/", false, false},
      {"http://localhost:3018/api/evil.html", false, false},
      {"http://localhost:3018/api?x=1", false, false},
      {"http://localhost:3018/api#top", false, false},
      {"http://LOCALHOST:3018/api/evil.html", false, false},
      {"http://user@localhost:3018/api/evil.html", false, false},
      {"http://localhost:3018/library/../api/evil.html", false, false},
      {"http://localhost:3018/%2e%2e/api/evil.html", false, false},
      {"http://localhost:3018/./_halde", false, false},
      {"http://localhost:3018/_halde/x", false, false},
      {"http://LOCALHOST:3018", true, false},
      {"http://localhost:3019/library", false, true},
      {"https://localhost:3018/", false, true},
      {"http://127.0.0.1:3018/", false, true},
      {"about:blank", true, false},
      {"about:srcdoc", false, false},
      {"data:text/html,hello", false, false},
      {"blob:http://localhost:3018/0b6c", true, false},
      {"blob:https://www.youtube.com/0b6c", false, false},
      {"blob:blob:http://localhost:3018/x", false, false},
      {"BLOB:Blob:http://localhost:3018/x", false, false},
      {"https://www.youtube.com/embed/abc", true, false},
      {"https://WWW.YOUTUBE.COM/embed/abc", true, false},
      {"https://notyoutube.com/", false, true},
      {"https://youtube.com.example.net/", false, true},
      {"http://www.youtube.com/embed/abc", false, true},
      {"https://example.com/article", false, true},
      {"mailto:someone@example.com", false, false},
      {"ftp://example.com/file", false, false},
      {"javascript:alert(1)", false, false},
      {"not a url", false, false},
  };
  // "opened" holds for a navigation that follows a user gesture; without one (a frame or a
  // script navigating on its own) nothing is ever opened, and the navigation is decided alike.
  for (const auto& c : cases) {
    for (const bool gesture : {true, false}) {
      // A fresh opener for each pass, so that an address recorded with a gesture cannot leak into
      // the check without one.
      FakeOpener opener;
      EXPECT_EQ(allow_navigation(opener.fn(), c.url, gesture), c.allowed) << c.url;
      if (c.opened && gesture) {
        // The rows that expect an open are already in normalised form, so this comparison does not
        // tell whether the opener gets the raw or the normalised text.
        EXPECT_EQ(opener.opened, std::vector<std::string>{c.url}) << c.url;
      } else {
        EXPECT_TRUE(opener.opened.empty()) << c.url << (gesture ? " gesture" : " no gesture");
      }
    }
  }
}

// A browser that cannot be started does not turn the refusal into a load inside the window, and
// the one recorded entry shows there is no second attempt.
TEST(NavigationPolicy, OpenerFailureStillStops) {
  FakeOpener opener;
  opener.failure = "no browser";
  EXPECT_FALSE(allow_navigation(opener.fn(), "https://example.com/", true));
  EXPECT_EQ(opener.opened.size(), 1u);
}

// The address has 40000 "blob:" prefixes, 200000 characters, so code that recursed once per prefix
// would need 40000 nested calls. It still parses, but its origin is opaque because the address
// directly inside the first blob is another blob.
TEST(NavigationPolicy, DeeplyNestedBlobUrlsEndWithoutExhaustingTheStack) {
  std::string url;
  for (int i = 0; i < 40000; ++i) url += "blob:";
  url += "http://localhost:3018/x";
  FakeOpener opener;
  // Passed with a gesture, so the empty list below comes from the address itself and not from a
  // missing gesture.
  EXPECT_FALSE(allow_navigation(opener.fn(), url, true));
  EXPECT_TRUE(opener.opened.empty());
  const auto parsed = parse_url(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->origin, "null");
}

TEST(NewWindowPolicy, WebAddressesGoToTheSystemBrowserOnly) {
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.com/share", true},
      {"http://localhost:3018/library", true},
      {"https://www.youtube.com/watch?v=1", true},
      {"mailto:someone@example.com", false},
      {"about:blank", false},
      {"javascript:void(0)", false},
  };
  for (const auto& c : cases) {
    FakeOpener opener;
    handle_new_window(opener.fn(), c.url);
    EXPECT_EQ(opener.opened.size(), c.opened ? 1u : 0u) << c.url;
  }
}

// The blob row shows the order: its origin is the application's own, yet it gets the scheme error,
// so the scheme is checked before the own-origin rule. An address that does not parse fails ahead
// of both.
TEST(OpenExternal, ChecksInOrderAndOpensTheNormalisedUrl) {
  const struct {
    const char* url;
    const char* error;   // nullptr: success
    const char* opened;  // what the opener saw
  } cases[] = {
      {"https://example.com/a b", nullptr, "https://example.com/a%20b"},
      {"HTTP://Example.com", nullptr, "http://example.com/"},
      {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
      {"not a url", "Invalid URL", nullptr},
      {"", "Invalid URL", nullptr},
      {"ftp://example.com/file", "Only web and mail links can be opened", nullptr},
      {"javascript:alert(1)", "Only web and mail links can be opened", nullptr},
      {"blob:http://localhost:3018/1", "Only web and mail links can be opened", nullptr},
      {"http://localhost:3018/library", "Orvo links open in Orvo", nullptr},
      {"http://LocalHost:3018", "Orvo links open in Orvo", nullptr},
  };
  for (const auto& c : cases) {
    FakeOpener opener;
    auto r = open_external(trusted(), opener.fn(), c.url);
    if (c.error) {
      // Must stop the test on an unexpected success, because error() is read next.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
      EXPECT_TRUE(opener.opened.empty()) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url;
      EXPECT_TRUE(r.value().is_null());
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.opened}) << c.url;
    }
  }
}

TEST(OpeningOperations, OriginGateComesFirstAndOpenerFailuresPassThrough) {
  FakeOpener opener;
  auto r = open_external(untrusted(), opener.fn(), "not a url");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Untrusted desktop origin");
  auto h = open_https_link(untrusted(), opener.fn(), "http://x");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "Untrusted desktop origin");
  auto a = accessibility(untrusted(), opener.fn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Untrusted desktop origin");
  EXPECT_TRUE(opener.opened.empty());

  // From here the gate accepts and the addresses are valid, so the opener's own text is the only
  // error left to come back unchanged.
  opener.failure = "No application handles this address";
  r = open_external(trusted(), opener.fn(), "https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No application handles this address");
  h = open_https_link(trusted(), opener.fn(), "https://example.com/");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "No application handles this address");
  a = accessibility(trusted(), opener.fn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "No application handles this address");
  // The two calls before this one were recorded as well, so only the last entry belongs to
  // accessibility.
  EXPECT_EQ(opener.opened.back(), kAccessibilitySettingsUrl);
}

// Parsing comes before the scheme check: "share me" is reported as invalid, not as a link of the
// wrong kind.
TEST(OpenHttpsLink, OnlyHttps) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://example.com/share?id=1", nullptr},
      {"http://example.com/", "Only HTTPS links can be opened"},
      {"mailto:someone@example.com", "Only HTTPS links can be opened"},
      {"share me", "Invalid URL"},
  };
  for (const auto& c : cases) {
    FakeOpener opener;
    auto r = open_https_link(trusted(), opener.fn(), c.url);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
      EXPECT_TRUE(opener.opened.empty());
    } else {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.url});
    }
  }
}

TEST(Accessibility, OpensTheSettingsPane) {
  FakeOpener opener;
  auto r = accessibility(trusted(), opener.fn());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(opener.opened, std::vector<std::string>{std::string(kAccessibilitySettingsUrl)});
}

// The variables stay set for the rest of the process, so a test that needs the desktop's real
// handlers cannot rely on them after this one.
TEST(SystemOpener, ReportsTheDesktopsFailureText) {
  // A scheme nothing handles, with no handler registry to find: the launch must fail with
  // a text instead of pretending it opened something.
  setenv("XDG_DATA_HOME", "/nonexistent-orvo-test", 1);
  setenv("XDG_DATA_DIRS", "/nonexistent-orvo-test", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent-orvo-test", 1);
  setenv("XDG_CONFIG_DIRS", "/nonexistent-orvo-test", 1);
  // The first call yields the opener and the second runs it. Only a non-empty text is required, as
  // the wording is the desktop's and may differ between systems.
  auto r = system_opener()("x-orvo-nothing-handles-this:1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace orvo_desktop
