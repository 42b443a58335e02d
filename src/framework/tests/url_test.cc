/*
 * Checks the URL functions with tables of addresses: the origin an address belongs to, whether a
 * navigation stays inside the current document, and the spelling an address is normalized to. The
 * tables lean on each other, since two addresses that differ only in spelling must count as the
 * same document. Input that cannot be parsed is no error: its origin is "null", and normalizing
 * returns it unchanged.
 */
#include "framework/url.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo_desktop::framework {
namespace {

// Default ports and user info drop out of an origin, and scheme and host become lower case. A blob
// address takes the origin of the http or https address inside it, one level deep, so "blob:blob:"
// gives "null". A port above 65535 or with a letter in it spoils the whole address.
TEST(SerializeOrigin, FollowsTheUrlStandardForTheCasesTheGatesMeet) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://localhost:3018/library?x=1", "http://localhost:3018"},
      {"http://localhost:3018", "http://localhost:3018"},
      {"HTTP://LocalHost:3018/x", "http://localhost:3018"},
      {"http://127.0.0.1:3018/library", "http://127.0.0.1:3018"},
      {"https://localhost:3018/", "https://localhost:3018"},
      {"http://localhost:80/", "http://localhost"},
      {"https://example.com:443/a", "https://example.com"},
      {"http://user:pw@localhost:3018/", "http://localhost:3018"},
      {"http://[::1]:3018/", "http://[::1]:3018"},
      {"blob:http://localhost:3018/4b7e-11", "http://localhost:3018"},
      {"blob:null/abc", "null"},
      {"blob:blob:http://localhost:3018/x", "null"},
      {"blob:data:text/html,x", "null"},
      {"blob:https://example.com:8443/x", "https://example.com:8443"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"file:///etc/passwd", "null"},
      {"mailto:a@b.c", "null"},
      {"orvo-app://localhost/index.html", "null"},
      {"not a url", "null"},
      {"", "null"},
      {"http://localhost:99999/", "null"},
      {"http://localhost:30a8/", "null"},
      {"http:///path", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_origin(c.url), c.origin) << c.url;
}

TEST(SerializeOrigin, DeeplyNestedBlobUrlsEndWithoutExhaustingTheStack) {
  std::string url;
  // Makes 200,000 bytes of prefix; a parser that called itself once per "blob:" would go 40,000
  // calls deep.
  for (int i = 0; i < 40000; ++i) url += "blob:";
  EXPECT_EQ(serialize_origin(url + "http://localhost:3018/x"), "null");
}

TEST(SameDocumentNavigation, OnlyAFragmentChangeOfTheSameAddressStaysInTheDocument) {
  struct Case {
    const char* from;
    const char* to;
    // True needs a fragment in `to`, even an empty one, and equal addresses before it. The same
    // address without a fragment is a load, so "/library#a" to "/library" is false. "/library/."
    // resolves to "/library/", whose trailing slash makes it another path.
    bool same;
  } cases[] = {
      {"http://localhost:3018/library", "http://localhost:3018/library#top", true},
      {"http://localhost:3018/library#a", "http://localhost:3018/library#b", true},
      {"http://localhost:3018/library#a", "http://localhost:3018/library#", true},
      {"http://localhost:3018/library#a", "http://localhost:3018/library", false},
      {"http://localhost:3018/library", "http://localhost:3018/library", false},
      {"http://localhost:3018/library?x=1", "http://localhost:3018/library#top", false},
      {"http://localhost:3018/library", "http://localhost:3018/room/1#top", false},
      {"", "http://localhost:3018/library#top", false},
      // The address as the engine keeps it and as it was asked for differ in spelling only.
      {"http://localhost:3018/room/caf%C3%A9", "http://localhost:3018/room/caf\xC3\xA9#chat", true},
      {"http://localhost:3018/library", "http://localhost:3018/./library#top", true},
      {"http://localhost:3018/library", "http://localhost:3018/a/../library#top", true},
      {"http://localhost:3018/library", "http://localhost:3018/%2e/library#top", true},
      {"http://localhost:3018/library", "HTTP://LOCALHOST:3018/library#top", true},
      {"http://localhost/library", "http://localhost:80/library#top", true},
      {"http://localhost:3018/", "http://localhost:3018#top", true},
      {"http://localhost:3018/a%20b?q=%22", "http://localhost:3018/a b?q=\"#x", true},
      {"http://localhost:3018/room/caf%C3%A9", "http://localhost:3018/room/cafe#chat", false},
      {"http://localhost:3018/library", "http://localhost:3018/library/.#top", false},
      {"http://localhost:3018/library", "http://localhost:3018/../library/x/..#top", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_document_navigation(c.from, c.to), c.same) << c.from << " -> " << c.to;
}

TEST(NormalizeUrl, WritesAddressesAsTheEngineKeepsThem) {
  struct Case {
    const char* in;
    // Dot segments are resolved even when written as %2E, and ".." at the root is dropped. A final
    // "." leaves a slash: "/./a/b/../c/." becomes "/a/c/". Tabs and line breaks vanish and
    // backslashes turn into slashes. Unlike in an origin, user info and the fragment stay.
    const char* out;
  } cases[] = {
      {"http://localhost:3018/room/caf\xC3\xA9#chat", "http://localhost:3018/room/caf%C3%A9#chat"},
      {"http://localhost:3018/./a/b/../c/.", "http://localhost:3018/a/c/"},
      {"http://localhost:3018/a/%2E%2e/b", "http://localhost:3018/b"},
      {"http://localhost:3018/../../x", "http://localhost:3018/x"},
      {"http://localhost:3018\\a\\b", "http://localhost:3018/a/b"},
      {"https://Example.ORG:443", "https://example.org/"},
      {"http://local\thost:3018/li\nbrary", "http://localhost:3018/library"},
      {"http://user:pw@localhost:3018/x", "http://user:pw@localhost:3018/x"},
      {"http://localhost:3018/p?a b'#f`g", "http://localhost:3018/p?a%20b%27#f%60g"},
      {"about:blank", "about:blank"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvo_desktop::framework
