// The pure rules of the local server: routing, asset answers, header and cookie handling.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>

#include "server/assets.h"
#include "server/forwarding.h"
#include "server/local_server.h"
#include "test_server.h"

namespace orvo_desktop::server {
namespace {

namespace http = boost::beast::http;
using testing::MapBundle;
using testing::sample_files;

TEST(Routing, ForwardsOnlyTheApiPathsAsReceived) {
  struct Case {
    const char* method;
    const char* target;
    Route route;
  };
  const Case cases[] = {
      {"GET", "/api", Route::forward},
      {"GET", "/api/", Route::forward},
      {"GET", "/api/rooms?page=2", Route::forward},
      {"OPTIONS", "/api/rooms", Route::forward},
      {"DELETE", "/api/rooms/1", Route::forward},
      {"BREW", "/api/x", Route::forward},
      {"POST", "/_halde", Route::forward},
      {"GET", "/_halde?x=1", Route::forward},
      {"GET", "/api?x", Route::forward},
      {"GET", "http://localhost:3018/api/x?y", Route::forward},
      {"GET", "/apiary", Route::asset_get},
      {"GET", "/API/rooms", Route::asset_get},
      {"GET", "/_halde/", Route::forward},
      {"GET", "/_halde/x", Route::forward},
      {"GET", "/_haldex", Route::asset_get},
      {"GET", "/%61pi/x", Route::asset_get},
      {"GET", "//api/x", Route::asset_get},
      {"HEAD", "/", Route::asset_head},
      {"POST", "/apiary", Route::not_allowed},
      {"POST", "/_halde/x", Route::forward},
      {"POST", "/_haldex", Route::not_allowed},
      {"POST", "/library", Route::not_allowed},
      {"get", "/library", Route::not_allowed},
      {"PUT", "/", Route::not_allowed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_request(c.method, request_path(c.target)), c.route)
        << c.method << " " << c.target;
}

TEST(Routing, PathIsTheTargetWithoutQuery) {
  EXPECT_EQ(request_path("/a/b?c=d"), "/a/b");
  // A target with nothing before the query still yields a usable path, so callers can rely on a
  // leading slash here and for the empty target.
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path(""), "/");
  // Dots and doubled slashes stay as received. Collapsing them here would hide ".." from
  // serve_asset, which answers 400 to it.
  EXPECT_EQ(request_path("/a/../b//c"), "/a/../b//c");
  // In the absolute form the scheme, host and port are cut off, and a missing path becomes "/".
  EXPECT_EQ(request_path("http://h:1/p?q"), "/p");
  EXPECT_EQ(request_path("http://h:1"), "/");
}

class AssetAnswers : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own bundle. It has to stay
  // alive as long as an answer is inspected, because the body points into its bytes.
  MapBundle bundle{sample_files()};
};

TEST_F(AssetAnswers, TypesCachingAndFallback) {
  struct Case {
    const char* path;
    const char* served;  // bundle key whose bytes come back
    const char* type;
    const char* cache;
  };
  // The content type follows the file that is served, but cache-control follows the path that was
  // asked for: "/assets/some-route" comes back as HTML with the long-lived "/assets/" caching. A
  // last segment without a dot gets the entry page even when the bundle holds that exact key, as
  // the "/.well-known/" row shows. Extensions are matched by case, so "/logo.PNG" becomes
  // application/octet-stream while "/logo.png" is image/png.
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", "no-cache"},
      {"", "/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/library", "/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/rooms/abc/", "/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", "/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/tray.html", "/tray.html", "text/html; charset=utf-8", "no-cache"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/", "/index.html", "text/html; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/some-route", "/index.html", "text/html; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "application/manifest+json",
       "public, max-age=3600"},
      {"/config.json", "/config.json", "application/json; charset=utf-8", "no-cache"},
      {"/logo.PNG", "/logo.PNG", "application/octet-stream", "public, max-age=3600"},
      {"/logo.png", "/logo.png", "image/png", "public, max-age=3600"},
      {"/font.woff2", "/font.woff2", "font/woff2", "public, max-age=3600"},
      {"/notes.txt", "/notes.txt", "text/plain; charset=utf-8", "public, max-age=3600"},
      {"/data.bin", "/data.bin", "application/octet-stream", "public, max-age=3600"},
      {"/.well-known/apple-app-site-association", "/index.html", "text/html; charset=utf-8",
       "no-cache"},
  };
  // A second copy of the same files gives the expected bytes without going through the bundle
  // under test.
  auto files = sample_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = serve_asset(bundle, c.path, false);
    ASSERT_EQ(res.status, 200u);
    const auto& expected = files.at(c.served);
    // The comparison covers the order of the headers as well as their values. Other tests here
    // depend on that order when they read content-length as headers[1].
    HeaderList want{{"content-type", c.type},
                    {"content-length", std::to_string(expected.size())},
                    {"cache-control", c.cache},
                    {"x-content-type-options", "nosniff"}};
    EXPECT_EQ(res.headers, want);
    EXPECT_EQ(std::string(res.body.data(), res.body.size()), expected);
  }
}

TEST_F(AssetAnswers, BodyPointsIntoTheBundle) {
  auto bytes = bundle.lookup("/assets/index-abc.js");
  auto res = serve_asset(bundle, "/assets/index-abc.js", false);
  // Equal addresses prove that no copy was made, which equal contents would not. The casts to void
  // pointers make a failure print addresses instead of text.
  EXPECT_EQ(static_cast<const void*>(res.body.data()), static_cast<const void*>(bytes->data()));
}

TEST_F(AssetAnswers, HeadKeepsHeadersWithoutBody) {
  auto get = serve_asset(bundle, "/assets/index-abc.js", false);
  auto head = serve_asset(bundle, "/assets/index-abc.js", true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());
  // The length is still that of the full file, 2048 bytes in sample_files, although the body is
  // empty.
  EXPECT_EQ(head.headers[1].second, "2048");
}

TEST_F(AssetAnswers, RefusalsAndMisses) {
  struct Case {
    // A std::string rather than a char pointer, because one of the paths contains a NUL byte.
    std::string path;
    unsigned status;
  };
  // Two dots in a row are refused anywhere in the path, even inside a file name such as "a..b.js".
  // The NUL case passes its length of 7 explicitly, since the string would otherwise end after
  // "/a". A missing name with a dot in its last segment gets 404 and not the entry page, and
  // lookup is case-sensitive, so "/INDEX.HTML" misses.
  const Case cases[] = {
      {"/a..b.js", 400},    {"/../x", 400},
      {"/assets/..", 400},  {std::string("/a\0b.js", 7), 400},
      {"/missing.js", 404}, {"/assets/x.js", 404},
      {"/INDEX.HTML", 404}, {"/assets/empty.js", 200},
  };
  for (const auto& c : cases) {
    auto res = serve_asset(bundle, c.path, false);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(res.headers.empty());
      EXPECT_TRUE(res.body.empty());
    }
  }
  // A file of zero bytes counts as found: it answers 200 with a length of "0", so emptiness must
  // not be used as the sign of a miss.
  auto empty = serve_asset(bundle, "/assets/empty.js", false);
  EXPECT_EQ(empty.headers[1].second, "0");
}

// The fallback for routes depends on "/index.html" being in the bundle. Without it "/" and
// "/library" are plain misses, while files that exist are still served.
TEST(AssetAnswersWithoutEntryPage, RoutesGet404) {
  MapBundle bundle(std::map<std::string, std::string>{{"/app.js", "x"}});
  EXPECT_EQ(serve_asset(bundle, "/", false).status, 404u);
  EXPECT_EQ(serve_asset(bundle, "/library", false).status, 404u);
  EXPECT_EQ(serve_asset(bundle, "/app.js", false).status, 200u);
}

TEST(Cookies, SecureIsRemovedAndNothingElse) {
  // The value is split at semicolons, and a segment goes, along with its separator, when it equals
  // "secure" after trimming and ignoring case. In "a=1; Secure;" the segments are "a=1", " Secure"
  // and an empty one; dropping the middle one leaves "a=1;". Empty segments survive, "secure=1"
  // and "a=secure" are not matches, and the first segment is tested like the others, so "secure"
  // alone becomes an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"a=1; Path=/; Secure; HttpOnly", "a=1; Path=/; HttpOnly"},
      {"sid=x;secure", "sid=x"},
      {"a=1; SameSite=None; SECURE", "a=1; SameSite=None"},
      {"a=1; secure=1", "a=1; secure=1"},
      {"a=secure", "a=secure"},
      {"a=1;  SeCuRe\t; Domain=x", "a=1; Domain=x"},
      {"a=1;;b", "a=1;;b"},
      {"secure", ""},
      {"", ""},
      {"a=1; Secure;", "a=1;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_set_cookie(in), out) << in;
  // The segment is passed with its surrounding blanks, so the trimming belongs to
  // keep_cookie_attribute and not to its caller.
  EXPECT_FALSE(keep_cookie_attribute(" Secure "));
  EXPECT_TRUE(keep_cookie_attribute("Securely"));
}

TEST(Headers, HopByHopIsExactlyNineNames) {
  for (auto name : {"te", "trailer", "upgrade", "connection", "keep-alive", "proxy-connection",
                    "transfer-encoding", "proxy-authenticate", "proxy-authorization"})
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  // Near misses: "tes" and "connections" would be caught by a prefix match. Content-length and
  // host are not hop-by-hop either, so build_upstream_request has to leave them out by a rule of
  // its own.
  for (auto name : {"content-length", "host", "x-custom", "tes", "connections", ""})
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
}

TEST(UpstreamRequest, PresentsTheCallAsComingFromTheServiceOrigin) {
  http::request_header<> req;
  req.method_string("POST");
  req.target("/api/rooms?page=2&q=%2F");
  req.insert("Host", "localhost:3018");
  req.insert("Origin", "http://localhost:3018");
  req.insert("X-Rep", "1");
  req.insert("Cookie", "a=1");
  // X-Custom is listed in Connection and still reaches the upstream request, because the filter
  // goes by fixed header names and not by what Connection lists.
  req.insert("Connection", "keep-alive, X-Custom");
  req.insert("X-Custom", "kept");
  req.insert("Referer", "http://localhost:3018/library");
  // Beast's insert adds a field instead of replacing one and puts it next to its namesake, so both
  // x-rep values come before the cookie in the expected list.
  req.insert("x-rep", "2");
  req.insert("Content-Length", "5");
  req.insert("Keep-Alive", "timeout=5");
  req.insert("Accept-Encoding", "gzip");
  auto up = build_upstream_request("https://svc.example", req, 5, false);
  EXPECT_EQ(up.url, "https://svc.example/api/rooms?page=2&q=%2F");
  EXPECT_EQ(up.method, "POST");
  // Names come out in lower case. Origin and referer are left out of the copied fields and
  // appended last with the service's own origin; the "/library" path of the incoming referer is
  // lost on purpose of this rule. Content-length is absent because the size travels in
  // body.length.
  HeaderList want{{"x-rep", "1"},
                  {"x-rep", "2"},
                  {"cookie", "a=1"},
                  {"x-custom", "kept"},
                  {"accept-encoding", "gzip"},
                  {"origin", "https://svc.example"},
                  {"referer", "https://svc.example/"}};
  EXPECT_EQ(up.headers, want);
  EXPECT_TRUE(up.body.present);
  EXPECT_EQ(up.body.length, std::optional<std::uint64_t>(5));
}

TEST(UpstreamRequest, BodyFollowsMethodAndFraming) {
  struct Case {
    const char* method;
    std::optional<std::uint64_t> length;
    bool chunked;
    bool present;
  };
  // GET and HEAD carry no body whatever the framing says. For the other methods a body is present
  // when there is a length or chunked framing, so a POST of length 0 has one and a DELETE with
  // neither has none. The optional keeps "length 0" apart from "no length".
  const Case cases[] = {
      {"GET", 10, false, false},
      {"HEAD", std::nullopt, true, false},
      {"POST", 0, false, true},
      {"PUT", std::nullopt, true, true},
      {"DELETE", std::nullopt, false, false},
      {"PATCH", 3, false, true},
  };
  for (const auto& c : cases) {
    http::request_header<> req;
    req.method_string(c.method);
    req.target("/api");
    auto up = build_upstream_request("https://s", req, c.length, c.chunked);
    EXPECT_EQ(up.body.present, c.present) << c.method;
    EXPECT_EQ(up.url, "https://s/api");
  }
}

TEST(UpstreamRequest, AbsoluteTargetsKeepOnlyPathAndQuery) {
  http::request_header<> req;
  req.method_string("GET");
  req.target("http://localhost:3018/api/x?y=1");
  EXPECT_EQ(build_upstream_request("https://s", req, {}, false).url, "https://s/api/x?y=1");
}

TEST(ReplyHeaders, CookiesRewrittenInvalidOnesDroppedRestKept) {
  HeaderList upstream{{"content-type", "text/plain"},
                      {"set-cookie", "a=1; Secure"},
                      {"transfer-encoding", "chunked"},
                      {"connection", "keep-alive"},
                      {"location", "/x"},
                      {"set-cookie", "bad=\xc3\xa9; Secure"},
                      {"set-cookie", "b=2;secure;Path=/"},
                      {"content-encoding", "gzip"},
                      {"x-content-type-options", "nosniff"},
                      {"content-security-policy", "default-src 'self'"},
                      {"content-length", "10"}};
  // The service's own policy stays, and a browser applies both; ours close the list.
  HeaderList want{{"content-type", "text/plain"},
                  {"set-cookie", "a=1"},
                  {"set-cookie", "b=2;Path=/"},
                  {"location", "/x"},
                  {"content-encoding", "gzip"},
                  {"content-security-policy", "default-src 'self'"},
                  {"content-length", "10"},
                  {"content-security-policy", "sandbox"},
                  {"x-content-type-options", "nosniff"}};
  EXPECT_EQ(relay_response_headers(upstream), want);
}

TEST(Listener, TakenPortFailsWithTheStartUpText) {
  // Port 0 lets the kernel pick a free port. The first listener must stay in scope, since it is
  // what keeps the port taken for the second attempt.
  auto first = bind_local_listener(0);
  ASSERT_TRUE(first.ok()) << first.error();
  auto port = first.value().port();
  auto second = bind_local_listener(port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Cannot start Orvo: port " + std::to_string(port) +
                                " is in use (Address already in use)");
}

TEST(Listener, SocketIsNonBlockingCloseOnExecAndLoopbackOnly) {
  auto l = bind_local_listener(0);
  ASSERT_TRUE(l.ok());
  int fd = l.value().fd();
  // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, hence the two different
  // fcntl queries.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The address is stored in network byte order and INADDR_LOOPBACK is in host order, so it is
  // converted before comparing.
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  int reuse = 0;
  // The length is both input and output of these calls, so it is set again for the smaller option
  // value.
  len = sizeof reuse;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  // SO_REUSEADDR allows a quick restart while old connections linger in TIME_WAIT. It does not let
  // two listeners share the port, as the test above shows.
  EXPECT_EQ(reuse, 1);
}

}  // namespace
}  // namespace orvo_desktop::server
