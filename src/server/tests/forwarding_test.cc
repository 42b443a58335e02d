// Forwarding through the local server to an HTTPS fake of the service, reached the way the
// application reaches it: a proxy tunnel to https://service.orvo.test, trusted via a test CA.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "fake_service.h"
#include "test_http_client.h"
#include "test_server.h"

namespace orvo_desktop::server {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::get;
using testing::RawClient;
using testing::RunningServer;

// This has no trailing slash: the tests compare it as it stands with the forwarded origin header
// and append the slash themselves for the referer.
constexpr const char* kOrigin = "https://service.orvo.test";

// Collects the values in the order in which the service logged them, so a repeated header gives
// several entries and an absent one gives an empty vector. Only the logged names are lowered, so
// `name` has to be passed in lower case.
std::vector<std::string> values(const json& record, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : record["headers"]) {
    auto n = h[0].get<std::string>();
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

// Byte i holds i % 256, so pattern(258) ends with the bytes 0 and 1 after one full cycle. Lost or
// shifted bytes in a transfer show up in the comparison unless the shift is a multiple of 256.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  // The comma operator keeps the formatting and the append in one loop body. The zero padding
  // matters: byte 10 must give "0a", or the text would be shorter than 64 characters.
  for (unsigned char c : d) std::snprintf(b, sizeof b, "%02x", c), out += b;
  return out;
}

// The fake is declared before the server, so it is built first and destroyed last and exists for
// as long as the server may call it.
class Forwarding : public ::testing::Test {
 protected:
  FakeService fake;
  RunningServer server{kOrigin};

  // Returns the service's own record of the request, which lets the tests check what arrived there
  // and not what was sent. A wrong status is only noted and parsing goes on, so an answer that is
  // not JSON ends the test with an exception.
  json echo(RawClient& c, const std::string& raw) {
    auto r = c.request(raw);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
};

TEST_F(Forwarding, ServiceSeesItsOwnOriginAndThePagesHeaders) {
  RawClient c(server.port());
  auto rec = echo(c, get("/api/me?x=%2F&y", "GET",
                         "origin: http://localhost:3018\r\n"
                         "referer: http://localhost:3018/library\r\n"
                         "cookie: sid=abc; theme=dark\r\n"
                         "x-rep: one\r\n"
                         "connection: x-custom\r\n"
                         "x-custom: still-here\r\n"
                         "x-rep: two\r\n"
                         "accept-encoding: gzip\r\n"
                         "user-agent: OrvoDesktop/" ORVO_VERSION_TEXT "\r\n"));
  EXPECT_EQ(rec["connectHost"], "service.orvo.test:443");
  EXPECT_EQ(rec["target"], "/api/me?x=%2F&y");
  EXPECT_EQ(values(rec, "host"), std::vector<std::string>{"service.orvo.test"});
  EXPECT_EQ(values(rec, "origin"), std::vector<std::string>{kOrigin});
  EXPECT_EQ(values(rec, "referer"), std::vector<std::string>{std::string(kOrigin) + "/"});
  EXPECT_EQ(values(rec, "cookie"), std::vector<std::string>{"sid=abc; theme=dark"});
  EXPECT_EQ(values(rec, "x-rep"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(values(rec, "x-custom"), std::vector<std::string>{"still-here"});
  EXPECT_EQ(values(rec, "accept-encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(values(rec, "user-agent"), std::vector<std::string>{"OrvoDesktop/" ORVO_VERSION_TEXT});
  EXPECT_TRUE(values(rec, "connection").empty());
  EXPECT_TRUE(values(rec, "content-length").empty());
}

TEST_F(Forwarding, TargetsMethodsAndBodies) {
  struct Case {
    std::string raw;
    const char* method;
    const char* target;
    // Body bytes counted after the framing is removed: the chunks of 3 and 2 bytes in the PUT case
    // make 5. The GET case sends 4 bytes and expects 0, because its body is not passed on.
    int body_length;
    const char* framing;  // which framing header the service saw, if any
  };
  // The targets include a path with "..", which has to arrive unresolved, and a method outside the
  // common set, which has to arrive under its own name.
  const Case cases[] = {
      {get("/api/echo", "POST", "content-length: 5\r\n") + "hello", "POST", "/api/echo", 5,
       "content-length"},
      {get("/api/echo", "PUT", "transfer-encoding: chunked\r\n") +
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "PUT", "/api/echo", 5, "transfer-encoding"},
      {get("/api/echo", "GET", "content-length: 4\r\n") + "gone", "GET", "/api/echo", 0, nullptr},
      {get("/api/rooms/7", "DELETE"), "DELETE", "/api/rooms/7", 0, nullptr},
      {get("/api/x", "OPTIONS"), "OPTIONS", "/api/x", 0, nullptr},
      {get("/api/x", "PURGE"), "PURGE", "/api/x", 0, nullptr},
      {get("/_halde?v=2"), "GET", "/_halde?v=2", 0, nullptr},
      {get("/api"), "GET", "/api", 0, nullptr},
      {get("/api/../admin"), "GET", "/api/../admin", 0, nullptr},
  };
  RawClient c(server.port());  // all on one connection: each answer leaves it usable
  for (const auto& k : cases) {
    SCOPED_TRACE(k.raw.substr(0, 40));
    auto rec = echo(c, k.raw);
    EXPECT_EQ(rec["method"], k.method);
    EXPECT_EQ(rec["target"], k.target);
    EXPECT_EQ(rec["bodyLength"], k.body_length);
    auto lengths = values(rec, "content-length");
    // The string_view on one side makes this compare characters; two plain pointers would compare
    // addresses.
    if (k.framing && k.framing == std::string_view("content-length")) {
      EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(k.body_length)});
    } else if (k.framing) {
      // A chunked upload has no known length, so it must reach the service chunked again and
      // without a content-length beside it.
      EXPECT_TRUE(lengths.empty());
      EXPECT_EQ(values(rec, k.framing), std::vector<std::string>{"chunked"});
    } else {
      // Without a body, a missing length and a length of zero mean the same to the service, so
      // both are accepted.
      EXPECT_TRUE(lengths.empty() || lengths == std::vector<std::string>{"0"});
    }
  }
}

TEST_F(Forwarding, CookiesComeBackWithoutSecureAndInvalidOnesAreDropped) {
  RawClient c(server.port());
  auto r = c.request(get("/api/cookies"));
  EXPECT_EQ(r.status, 200);
  // The whole list is compared, so a cookie that should have been dropped, a leftover attribute or
  // a changed order fails here.
  EXPECT_EQ(r.all("set-cookie"), (std::vector<std::string>{"a=1; Path=/; HttpOnly", "sid=x"}));
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.body, "ok");
}

TEST_F(Forwarding, RedirectsErrorsAndCompressedBodiesPassUnchanged) {
  RawClient c(server.port());
  auto redirect = c.request(get("/api/redirect"));
  EXPECT_EQ(redirect.status, 302);
  // The server hands the redirect to the page instead of following it, and leaves the foreign host
  // and the escapes in the query alone.
  EXPECT_EQ(redirect.header("location"), "https://elsewhere.orvo.test/login?next=%2Fapi");

  auto zipped = c.request(get("/api/gzip", "GET", "accept-encoding: gzip\r\n"));
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  ASSERT_GE(zipped.body.size(), 2u);
  // These two bytes open every gzip stream. Seeing them shows that the body was not unpacked on
  // the way.
  EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(zipped.header("content-length"), std::to_string(zipped.body.size()));

  // Answers with 204 and 304 have no body. Stray bytes after one of them would be taken for the
  // start of the next reply on this shared connection.
  for (int code : {204, 304, 404, 500, 503}) {
    auto r = c.request(get("/api/status?code=" + std::to_string(code)));
    EXPECT_EQ(r.status, code);
  }
  // The answer to HEAD announces 1000 bytes and sends none, so the client is told to expect no
  // body; otherwise it would wait for them.
  auto head = c.request(get("/api/download?size=1000", "HEAD"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(c.request(get("/api/echo")).status, 200);  // the connection is still in step
}

TEST_F(Forwarding, LargeBodiesStreamBothWays) {
  // The odd 123 bytes give 8388731 in total, so the last piece of the transfer does not fall on a
  // round buffer size.
  const std::size_t size = 8 * 1024 * 1024 + 123;
  RawClient c(server.port());
  for (const char* chunked : {"0", "1"}) {
    auto r = c.request(get("/api/download?size=" + std::to_string(size) + "&chunked=" + chunked));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 8 MiB.
    EXPECT_TRUE(r.body == pattern(size)) << "chunked=" << chunked;
  }
  auto body = pattern(size);
  auto up = c.request(
      get("/api/upload", "POST", "content-length: " + std::to_string(size) + "\r\n") + body);
  auto rec = json::parse(up.body);
  EXPECT_EQ(rec["bodyLength"], size);
  // The service returns a digest of what it read, which checks every byte of the upload without
  // sending it back.
  EXPECT_EQ(rec["sha256"], sha256_hex(body));
}

// Polls `read` until its value stops changing for a few rounds.
template <class F>
std::uint64_t settle(F read) {
  std::uint64_t last = read();
  int still = 0;
  // Five equal readings in a row end the wait, about 125 ms of quiet. For readings 10, 20 and then
  // five more of 20 it returns at the seventh. After 400 rounds, at least 10 s, it gives back the
  // last value even if that is still moving.
  for (int i = 0; i < 400 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto now = read();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(Forwarding, DownloadIsReadFromTheServiceOnlyAsFastAsThePageTakesIt) {
  const std::uint64_t total = 256ull << 20;
  RawClient slow(server.port(), 64 * 1024);
  // Nothing is read from this connection until the measurement is over. The id lets the other
  // connection ask how far this download has got.
  slow.send(get("/api/download?size=" + std::to_string(total) + "&id=d1"));
  // A second connection is needed because the first one has an unread answer on it.
  RawClient probe(server.port());
  auto sent = settle([&] {
    auto r = probe.request(get("/api/progress?id=d1"));
    return json::parse(r.body)["sent"].get<std::uint64_t>();
  });
  // Socket buffers on the way hold some MiB; a server that collected the body would have
  // taken all of it.
  EXPECT_LT(sent, 48ull << 20);
  // Reading starts only now, and all 256 MiB must still arrive: a server that paused its reading
  // from the service has to resume it as the page catches up.
  auto r = slow.read_reply(false, false);
  EXPECT_EQ(slow.body_bytes_read, total);
  EXPECT_EQ(r.status, 200);
}

TEST_F(Forwarding, UploadIsTakenFromThePageOnlyAsFastAsTheServiceReadsIt) {
  const std::uint64_t total = 256ull << 20;
  RawClient page(server.port());
  // Only the head goes out here. The service leaves the body unread until it is asked to release
  // "u1".
  page.send(
      get("/api/upload?hold=u1", "POST", "content-length: " + std::to_string(total) + "\r\n"));
  // The flags are kept so that they can be put back later. While the socket does not block, a send
  // into full buffers fails at once instead of stopping the test.
  int flags = ::fcntl(page.fd(), F_GETFL);
  ::fcntl(page.fd(), F_SETFL, flags | O_NONBLOCK);
  const std::string piece = pattern(256 * 1024);
  std::uint64_t written = 0;
  // Used as the reading for settle: each call pushes in as much as fits and returns the running
  // total. The total stops growing once every buffer between page and service is full.
  auto push = [&] {
    while (written < total) {
      // Each send starts at the front of the piece, even after a partial one, so the body is not
      // one continuous pattern. That is enough here, since only its length is checked.
      auto n = ::send(page.fd(), piece.data(),
                      std::min<std::uint64_t>(piece.size(), total - written), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::uint64_t>(n);
    }
    return written;
  };
  auto stuck_at = settle(push);
  EXPECT_LT(stuck_at, 48ull << 20);

  // The release has to come over another connection; on the page's own, it would be read as part
  // of the unfinished body.
  RawClient other(server.port());
  EXPECT_EQ(other.request(get("/api/release?id=u1")).status, 200);
  ::fcntl(page.fd(), F_SETFL, flags);
  // The page's socket gives up a send after its time-out without progress; what failed and
  // where tells a stalled body apart from a connection the server closed.
  const auto released = std::chrono::steady_clock::now();
  // With the old flags back, each send waits for room, so this loop gets through only if the
  // server starts taking the body again.
  while (written < total) {
    auto n = ::send(page.fd(), piece.data(), std::min<std::uint64_t>(piece.size(), total - written),
                    MSG_NOSIGNAL);
    ASSERT_GT(n, 0)
        << std::strerror(errno) << " after " << written << " bytes (stuck at " << stuck_at << "), "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count()
        << " s after the release";
    written += static_cast<std::uint64_t>(n);
  }
  auto r = page.read_reply();
  EXPECT_EQ(json::parse(r.body)["bodyLength"], total);
}

TEST_F(Forwarding, ServiceUnreachableGivesTheJson502) {
  FakeService::use_proxy(testing::closed_port());
  RawClient c(server.port());
  auto r = c.request(get("/api/me"));
  auto date = *r.header("date");
  EXPECT_EQ(r.raw_head,
            "HTTP/1.1 502 Bad Gateway\r\ncontent-type: application/json; charset=utf-8\r\n"
            "content-security-policy: sandbox\r\nx-content-type-options: nosniff\r\n"
            "content-length: 36\r\ndate: " +
                date + "\r\n\r\n");
  EXPECT_EQ(r.body, R"({"error":"Upstream API unreachable"})");
  FakeService::use_proxy(fake.port());
  EXPECT_EQ(c.request(get("/api/me")).status, 200);  // and the connection goes on
}

TEST_F(Forwarding, PageGoingAwayMidAnswerLeavesTheServerServing) {
  {
    RawClient c(server.port());
    // At 64 MiB the body is far from finished when the page has read just the head, so the reset
    // hits a running transfer.
    c.send(get("/api/download?size=" + std::to_string(64 << 20)));
    c.read_reply(true);  // the head only
    c.reset();
  }
  RawClient c(server.port());
  EXPECT_EQ(c.request(get("/api/echo")).status, 200);
}

// Latin-1 to UTF-8, as the fake service's log turns the bytes it received into JSON text.
std::string as_logged(std::string_view raw) {
  std::string out;
  for (unsigned char ch : raw) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      // The log is JSON and so has to be UTF-8, where a byte from 0x80 up takes two. The two bytes
      // of "é", c3 a9, are treated as two characters and become c3 83 c2 a9.
      out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    }
  }
  return out;
}

TEST_F(Forwarding, TheTargetReachesTheServiceByteForByte) {
  // Each target would change under some usual clean-up: escaping raw bytes, decoding %7e,
  // resolving dots, merging slashes or escaping brackets.
  const std::string targets[] = {
      "/api/caf\xc3\xa9",
      "/api/x?q=\xc3\xa9&r=%C3%A9&s=%e9",
      "/api/%7euser/./a//b/../c",
      "/api/x?a=[1]&b={2}|^`",
  };
  RawClient c(server.port());
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto rec = echo(c, get(target));
    EXPECT_EQ(rec["target"], as_logged(target));
  }
}

TEST_F(Forwarding, APageThatWaitsBeforeSendingItsBodyIsToldToGoOn) {
  const std::pair<std::string, std::string> bodies[] = {
      {"content-length: 5\r\n", "hello"},
      {"transfer-encoding: chunked\r\n", "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
  };
  RawClient c(server.port());
  for (const auto& [framing, body] : bodies) {
    SCOPED_TRACE(framing);
    // Only the head is sent. The body follows once the interim answer has been seen, so a server
    // that waited for the body first would leave both sides waiting.
    c.send(get("/api/echo", "POST", "expect: 100-continue\r\n" + framing));
    ASSERT_TRUE(c.readable(5000)) << "no interim answer";
    auto interim = c.read_reply(true);
    EXPECT_EQ(interim.raw_head, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(body);
    auto r = c.read_reply();
    ASSERT_EQ(r.status, 200);
    auto rec = json::parse(r.body);
    EXPECT_EQ(rec["bodyLength"], 5);
    // The server has answered the expectation itself, so it must not be passed on to the service.
    EXPECT_TRUE(values(rec, "expect").empty());
  }
}

TEST_F(Forwarding, TenThousandHeaderNamesReachTheServiceInOrder) {
  // Short distinct names, so that all of them fit in one request head.
  std::vector<std::string> names;
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; names.size() < 10000; ++i) {
    // The first character is i % 10 and the rest is i / 10 in base 36, lowest digit first: 0 gives
    // "0", 12 gives "21" and 9999 gives "9rr". The names are distinct, at most three characters
    // long, and start with a digit, which keeps them apart from well-known headers.
    std::string n(1, digits[i % 10]);
    for (int v = i / 10; v > 0; v /= 36) n.push_back(digits[v % 36]);
    names.push_back(n);
  }
  std::string extra;
  for (const auto& n : names) extra += n + ":\r\n";
  // The first name comes once more, 10000 headers after its first use, to show where a repeated
  // name ends up.
  extra += "x-rep: one\r\n" + names[0] + ": again\r\nx-rep: two\r\n";
  RawClient c(server.port());
  auto rec = echo(c, get("/api/echo", "GET", extra));
  std::vector<std::string> seen;
  for (const auto& h : rec["headers"]) seen.push_back(lower_ascii(h[0].get<std::string>()));
  // Values of one name are expected together at the place of its first appearance, so the late
  // repeat moves up to the front.
  std::vector<std::string> expected{names[0], names[0]};
  expected.insert(expected.end(), names.begin() + 1, names.end());
  expected.insert(expected.end(), {"x-rep", "x-rep"});
  // The client library puts its own "host" (and "accept") first, and the forwarding
  // appends origin and referer.
  auto first = std::find(seen.begin(), seen.end(), names[0]);
  // The comparison below reads expected.size() entries from `first` on, so there must be that
  // many. The 2 stands for the appended origin and referer.
  ASSERT_GE(seen.end() - first, static_cast<std::ptrdiff_t>(expected.size() + 2));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first));
  EXPECT_EQ(values(rec, names[0]), (std::vector<std::string>{"", "again"}));
}

// The connection counts of the fake service, asked on its own port without going through
// the server (which would use a pooled connection for it).
json service_connections(const FakeService& fake) {
  RawClient direct(fake.port());
  return json::parse(direct.request("GET /connections HTTP/1.1\r\n\r\n").body);
}

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  // The condition is tried once more after the last sleep and before the clock is looked at, so a
  // change during that sleep still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Six requests at a time through the server, as a webview sends them.
void six_at_once(std::uint16_t port, int rounds) {
  std::vector<std::thread> pages;
  for (int p = 0; p < 6; ++p) {
    pages.emplace_back([port, rounds] {
      RawClient c(port);
      for (int i = 0; i < rounds; ++i) EXPECT_EQ(c.request(get("/api/echo")).status, 200);
    });
  }
  // Joining here means that all requests are answered and the pages' connections are gone before
  // the caller counts anything.
  for (auto& t : pages) t.join();
}

TEST_F(Forwarding, SixRequestsAtOnceShareSixServiceConnections) {
  six_at_once(server.port(), 40);
  auto counts = service_connections(fake);
  // Connections are kept and reused, not made one per request: about one per page, with
  // room for a page whose next request starts before its last answer has fully ended.
  EXPECT_LE(counts["accepted"].get<int>(), 12);
  // Those the six used stay while pages keep asking six at a time; once requests come one at
  // a time, each answer closes one of the extra idle connections until four are left.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  RawClient one(server.port());
  // With six idle connections, closing one per answer reaches four after two requests; the third
  // leaves some room.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one.request(get("/api/echo")).status, 200);
  EXPECT_TRUE(eventually([&] { return service_connections(fake)["open"].get<int>() <= 4; },
                         std::chrono::seconds(10)));
}

TEST_F(Forwarding, IdlePooledConnectionsCloseAfterThirtySeconds) {
  six_at_once(server.port(), 2);
  auto idle_from = std::chrono::steady_clock::now();
  // Without this, a pool that kept nothing would pass the next wait at once.
  EXPECT_GT(service_connections(fake)["open"].get<int>(), 0);
  EXPECT_TRUE(eventually([&] { return service_connections(fake)["open"].get<int>() == 0; },
                         std::chrono::seconds(45)));
  // The clock was started after the last answers, when the connections had already been idle for a
  // moment, so slightly under 30 s has to be allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, std::chrono::seconds(29));
}

TEST_F(Forwarding, APageThatGoesAwayEndsItsWaitingTransfer) {
  const std::pair<const char*, std::string> requests[] = {
      {"h1", get("/api/hang?id=h1")},
      {"h2", get("/api/hang?id=h2", "POST", "content-length: 3\r\n") + "abc"},
      // The next requests arrive while the first waits; the watch takes them and goes on.
      {"h3", get("/api/hang?id=h3") + get("/api/hang?id=h3b") + get("/tray.html")},
  };
  RawClient probe(server.port());
  auto hung = [&](const char* id) {
    return json::parse(probe.request(get(std::string("/api/hung?id=") + id)).body);
  };
  for (const auto& [id, raw] : requests) {
    SCOPED_TRACE(id);
    auto page = std::make_unique<RawClient>(server.port());
    page->send(raw);
    ASSERT_TRUE(
        eventually([&] { return hung(id)["started"].get<bool>(); }, std::chrono::seconds(10)));
    page.reset();
    EXPECT_TRUE(
        eventually([&] { return hung(id)["closed"].get<bool>(); }, std::chrono::seconds(10)));
  }
}

// A document of the service must never run with the page's origin, whatever the service sends.
TEST_F(Forwarding, EveryForwardedAnswerIsSandboxedAndNotSniffed) {
  RawClient c(server.port());
  const char* targets[] = {"/api/echo", "/api/frame.html", "/api/status?code=404", "/api/redirect",
                           "/_halde?x=1"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto r = c.request(get(target));
    EXPECT_EQ(r.all("content-security-policy"), std::vector<std::string>{"sandbox"});
    EXPECT_EQ(r.all("x-content-type-options"), std::vector<std::string>{"nosniff"});
  }
  auto head = c.request(get("/api/echo", "HEAD"), true);
  EXPECT_EQ(head.all("content-security-policy"), std::vector<std::string>{"sandbox"});
}

TEST_F(Forwarding, AMalformedChunkedBodyIsABadRequest) {
  RawClient c(server.port());
  c.send(get("/api/upload", "POST", "transfer-encoding: chunked\r\n") + "3\r\nabc\r\nzz\r\n");
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");
  EXPECT_TRUE(c.closed_by_peer());
}

// A page waiting for the service owes nothing, however long the wait.
TEST(ForwardingDeadlines, WaitingForTheServiceIsNotThePagesStall) {
  FakeService fake;
  testing::ManualClock clock;
  RunningServer server(kOrigin, {}, testing::sample_files(), clock.limits());
  const std::string body = pattern(100 * 1000);
  RawClient page(server.port());
  page.send(get("/api/upload?hold=late", "POST",
                "content-length: " + std::to_string(body.size()) + "\r\n") +
            body);
  testing::wait_until_read(page);
  clock.advance(std::chrono::minutes(10));
  RawClient other(server.port());
  EXPECT_EQ(other.request(get("/api/release?id=late")).status, 200);
  auto r = page.read_reply();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["bodyLength"], body.size());
  EXPECT_EQ(json::parse(r.body)["sha256"], sha256_hex(body));
}

std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    out.insert(e.path().filename().string());
  return out;
}
// What the process was started with is not the server's.
const std::set<std::string> inherited = open_descriptors();

// Nothing the server opens may reach a process the application starts: the listener, a
// page's connection, one waiting for the service, the client's own, and the connection to
// the service.
TEST_F(Forwarding, EveryDescriptorIsCloseOnExec) {
  RawClient waiting(server.port());
  waiting.send(get("/api/hang?id=fds"));
  RawClient probe(server.port());
  ASSERT_TRUE(eventually(
      [&] {
        return json::parse(probe.request(get("/api/hung?id=fds")).body)["started"].get<bool>();
      },
      std::chrono::seconds(10)));
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2 || inherited.count(e.path().filename().string())) continue;
    std::ifstream info(e.path());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << fd << " " << target;
    ++checked;
  }
  EXPECT_GT(checked, 4);
}

// Transfers still connecting have time-outs running in the client library, one after the
// other; it moves its timer as each transfer is taken away when the server goes.
TEST(ForwardingTeardown, TheServerGoesWhileTransfersAreStillConnecting) {
  FakeService fake;
  auto server = std::make_unique<RunningServer>("https://silent.orvo.test");
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int i = 1; i <= 4; ++i) {
    pages.push_back(std::make_unique<RawClient>(server->port()));
    pages.back()->send(get("/api/connecting"));
    // Waiting for the tunnel puts each transfer into its unanswered handshake before the next one
    // starts.
    ASSERT_TRUE(eventually([&] { return service_connections(fake)["tunnels"].get<int>() >= i; },
                           std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a time-out of its own
  }
  // The pages are still open here. The test is that taking the server down with four unfinished
  // transfers comes to an end.
  server.reset();
}

TEST(ForwardingDirect, ServiceReachedWithoutAProxy) {
  FakeService fake;
  FakeService::no_proxy();
  RunningServer server("https://localhost:" + std::to_string(fake.port()));
  RawClient c(server.port());
  auto r = c.request(get("/api/echo"));
  ASSERT_EQ(r.status, 200) << r.body;
  // No tunnel was asked for, so the service has no tunnel host to report.
  EXPECT_EQ(json::parse(r.body)["connectHost"], nullptr);
}

TEST(ForwardingSilent, HandshakeNeverAnsweredEndsAtTheConnectTimeOut) {
  FakeService fake;
  ClientSettings settings;
  // Shortened so that the test ends quickly. The tunnel opens, but the handshake behind it gets no
  // answer, and that must give the page the same 502 as a refused connection.
  settings.connect_timeout = std::chrono::milliseconds(300);
  RunningServer server("https://silent.orvo.test", settings);
  RawClient c(server.port());
  auto r = c.request(get("/api/me"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"Upstream API unreachable"})");
}

}  // namespace
}  // namespace orvo_desktop::server
