// The server over real loopback sockets: exact bytes, keep-alive, pipelining, bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "framework/tests/descriptors_used_up.h"
#include "test_http_client.h"
#include "test_server.h"

extern char** environ;

namespace orvo_desktop::server {
namespace {

using testing::closed_port;
using testing::get;
using testing::RawClient;
using testing::RunningServer;
using testing::server_end;
using testing::wait_until;
using testing::wait_until_read;

// Forwarded requests go to a port with nothing behind it, so a 502 marks a forwarded path.
class LocalServer : public ::testing::Test {
 protected:
  // Any path that is forwarded fails to connect and shows itself by its status, so these tests
  // need no service.
  RunningServer server{"https://127.0.0.1:" + std::to_string(closed_port())};
};

TEST_F(LocalServer, AssetAnswersOnTheWire) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::vector<std::string> names;
    const char* body;
  };
  const std::vector<std::string> asset{"content-type", "content-length", "cache-control",
                                       "x-content-type-options"};
  const std::vector<std::string> bare{"content-length"};
  const Case cases[] = {
      {"GET", "/library", 200, asset, "<!doctype html><title>Orvo</title>"},
      {"GET", "/library?tab=2", 200, asset, "<!doctype html><title>Orvo</title>"},
      {"HEAD", "/", 200, asset, ""},
      {"GET", "/missing.js", 404, bare, ""},
      {"GET", "/a..b.js", 400, bare, ""},
      {"GET", "/apiary", 200, asset, "<!doctype html><title>Orvo</title>"},
      {"GET", "/%61pi/x", 200, asset, "<!doctype html><title>Orvo</title>"},
      {"POST", "/library", 405, bare, ""},
      {"POST", "/_haldex", 405, bare, ""},
      {"DELETE", "/API/rooms", 405, bare, ""},
  };
  RawClient c(server.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    auto r = c.request(get(k.target, k.method), std::string_view(k.method) == "HEAD");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.names(), k.names);
    EXPECT_EQ(r.body, k.body);
    EXPECT_TRUE(r.header("date").has_value());
    if (k.status != 200) {
      EXPECT_EQ(r.header("content-length"), "0");
    }
    EXPECT_FALSE(r.header("allow").has_value());
  }
}

TEST_F(LocalServer, HeadCarriesTheLengthOfTheFileAndTheConnectionGoesOn) {
  RawClient c(server.port());
  auto head = c.request(get("/assets/index-abc.js", "HEAD"), true);
  // The length is that of the file a GET would return, although no byte of it follows.
  EXPECT_EQ(head.header("content-length"), "2048");
  EXPECT_EQ(head.header("cache-control"), "public, max-age=31536000, immutable");
  auto body = c.request(get("/assets/index-abc.js"));
  // If the earlier HEAD had sent the file after all, those bytes would be read here as the start
  // of this reply.
  EXPECT_EQ(body.body, std::string(2048, 'j'));
}

TEST_F(LocalServer, ExactBytesOf405) {
  RawClient c(server.port());
  auto r = c.request(get("/library", "POST", "content-length: 3\r\n") + "abc");
  // Taken from the answer itself, since the expected bytes cannot know the time.
  auto date = *r.header("date");
  EXPECT_EQ(r.raw_head,
            "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\ndate: " + date + "\r\n\r\n");
  // The body of the refused request was read, so the next request is understood.
  EXPECT_EQ(c.request(get("/tray.html")).body, "<p>tray</p>");
}

TEST_F(LocalServer, ForwardedPathsAnyMethod) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/api"},       {"GET", "/api/"},           {"GET", "/api/rooms?page=2"},
      {"OPTIONS", "/api/x"}, {"DELETE", "/api/rooms/1"}, {"GET", "/_halde?v=1"},
      {"PATCH", "/_halde"},  {"GET", "/_halde/x"},       {"POST", "/_halde/"},
  };
  RawClient c(server.port());
  for (const auto& [method, target] : cases) {
    auto r = c.request(get(target, method));
    EXPECT_EQ(r.status, 502) << method << " " << target;
    EXPECT_EQ(r.body, R"({"error":"Upstream API unreachable"})");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), "36");
  }
}

TEST_F(LocalServer, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(server.port());
  // All six requests go out before any answer is read. The PUT carries two body bytes that must be
  // skipped, and the forwarded request has to fail before the file after it may be answered.
  c.send(get("/tray.html") + get("/missing.js") + get("/config.json", "HEAD") +
         get("/library", "PUT", "content-length: 2\r\n") + "xy" + get("/api/x") +
         get("/notes.txt"));
  EXPECT_EQ(c.read_reply().body, "<p>tray</p>");
  EXPECT_EQ(c.read_reply().status, 404);
  // The length belongs to a body that is not sent; reading 7 more bytes here would eat into the
  // 405 that follows.
  EXPECT_EQ(c.read_reply(true).header("content-length"), "7");
  EXPECT_EQ(c.read_reply().status, 405);
  EXPECT_EQ(c.read_reply().status, 502);
  EXPECT_EQ(c.read_reply().body, "n");
}

// A page of another site that resolves its own name to 127.0.0.1 sends its own "host", and a
// browser names the calling page in "origin"; neither may use the server.
TEST_F(LocalServer, OnlyTheApplicationsOwnNamesAndOriginGetIn) {
  struct Case {
    const char* what;
    std::string head;  // after the request line
    int status;
  };
  const std::string own = "host: localhost:3018\r\n";
  // A request gets in with exactly one host, which must be the local name in any case of letters
  // or the loopback address, together with port 3018. A foreign origin does not matter for a
  // static page, and an offered upgrade is ignored.
  const Case cases[] = {
      {"own name", own, 200},
      {"own address", "host: 127.0.0.1:3018\r\n", 200},
      {"own name in capitals", "host: LocalHost:3018\r\n", 200},
      {"another site", "host: evil.example\r\n", 403},
      {"another site on the port", "host: evil.example:3018\r\n", 403},
      {"own name, no port", "host: localhost\r\n", 403},
      {"own name, another port", "host: localhost:3019\r\n", 403},
      {"no host", "", 403},
      {"two hosts", own + "host: evil.example\r\n", 403},
      {"another origin on a page", own + "origin: https://evil.example\r\n", 200},
      {"upgrade asked for", own + "connection: upgrade\r\nupgrade: h2c\r\n", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, so that the check at the end of the loop speaks for this
    // refusal alone.
    RawClient c(server.port());
    auto r = c.request("GET /tray.html HTTP/1.1\r\n" + k.head + "\r\n");
    EXPECT_EQ(r.status, k.status);
    if (k.status == 403) {
      // The whole head is compared, so a refusal gives away nothing beyond its status, length and
      // date.
      EXPECT_EQ(r.raw_head, "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\ndate: " +
                                *r.header("date") + "\r\n\r\n");
    } else {
      EXPECT_EQ(r.body, "<p>tray</p>");
    }
    EXPECT_EQ(c.request(get("/tray.html")).status, 200);  // the connection goes on
  }
}

TEST_F(LocalServer, ApiCallsFromAnotherOriginAreRefused) {
  struct Case {
    const char* what;
    std::string request;
    int status;  // 502: forwarded to the closed service port
  };
  // API paths also look at the origin. It may be missing or be the page's own, letter for letter:
  // another scheme, the loopback address in place of the name, "null" or a second origin is
  // refused. The loopback address is thus accepted as a host but not as an origin.
  const Case cases[] = {
      {"own page", get("/api/me", "GET", "origin: http://localhost:3018\r\n"), 502},
      {"no origin", get("/api/me"), 502},
      {"another site", get("/api/me", "GET", "origin: https://evil.example\r\n"), 403},
      {"own name over https", get("/api/me", "GET", "origin: https://localhost:3018\r\n"), 403},
      {"own address", get("/api/me", "GET", "origin: http://127.0.0.1:3018\r\n"), 403},
      {"opaque origin", get("/api/me", "GET", "origin: null\r\n"), 403},
      {"two origins",
       get("/api/me", "GET", "origin: http://localhost:3018\r\norigin: https://evil.example\r\n"),
       403},
      {"another site, other API path",
       get("/_halde?v=1", "GET", "origin: https://evil.example\r\n"), 403},
      {"another site, with a body",
       get("/api/rooms", "POST", "origin: https://evil.example\r\ncontent-length: 3\r\n") + "abc",
       403},
      {"API under another host", "GET /api/me HTTP/1.1\r\nhost: evil.example\r\n\r\n", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(server.port());
    auto r = c.request(k.request);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(r.body, "");
    }
    // For the refused POST this also shows that its three body bytes were read and not taken for
    // the start of a request.
    EXPECT_EQ(c.request(get("/tray.html")).status, 200);
  }
}

// RFC 9112 6.3: only a final chunked coding frames a request body, and a coding before it is
// one this server cannot undo. Behind each refused head comes a second request, which must
// never be answered.
TEST_F(LocalServer, BodiesWithoutAClearEndOrWithCodingsAreRefusedAndTheConnectionCloses) {
  const std::string smuggled = get("/tray.html");
  struct Case {
    const char* what;
    std::string codings;
    int status;  // 0: the codec itself drops the connection
  };
  const Case cases[] = {
      {"gzip only", "transfer-encoding: gzip\r\n", 400},
      {"chunked, then gzip", "transfer-encoding: chunked, gzip\r\n", 400},
      {"an empty coding", "transfer-encoding: ,\r\n", 400},
      {"a length as well", "transfer-encoding: chunked\r\ncontent-length: 5\r\n", 0},
      {"chunked twice", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 0},
      {"gzip, then chunked", "transfer-encoding: gzip, chunked\r\n", 501},
      {"gzip, then chunked in two fields",
       "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", 501},
      {"identity, then chunked", "transfer-encoding: identity,chunked\r\n", 501},
  };
  for (const char* target : {"/api/x", "/library"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(target) + ": " + k.what);
      RawClient c(server.port());
      c.send("POST " + std::string(target) + " HTTP/1.1\r\nhost: localhost:3018\r\n" + k.codings +
             "\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled);
      auto answer = c.rest();
      EXPECT_EQ(answer.find("<p>tray</p>"), std::string::npos);
      if (k.status != 0) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(k.status) + " ")) << answer;
        EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos);
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
      }
    }
  }
  // A chunked body alone has a clear end: it is read and the connection goes on.
  RawClient c(server.port());
  auto r = c.request(get("/tray.html", "GET", "transfer-encoding: chunked\r\n") +
                     "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, "<p>tray</p>");
  EXPECT_EQ(c.request(get("/tray.html")).body, "<p>tray</p>");
}

// Another local program may announce a body it never sends; an answer that does not read
// the body goes out at once and the connection ends, instead of waiting for the body.
TEST_F(LocalServer, RefusedRequestsAnswerAndCloseWithoutWaitingForTheirBody) {
  const std::string huge = "content-length: 1000000000\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"405 on a page path", get("/library", "POST", huge), 405},
      {"405 on any path", get("/x", "POST", huge), 405},
      {"405 with a chunked body", get("/x", "PUT", "transfer-encoding: chunked\r\n"), 405},
      {"403 for another host", "POST /x HTTP/1.1\r\nhost: evil.example\r\n" + huge + "\r\n", 403},
      {"403 for another origin", get("/api/x", "POST", "origin: https://evil.example\r\n" + huge),
       403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(server.port());
    c.send(k.head + "some of the body");
    auto r = c.read_reply();
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  // A small body that came with its head is read, and the connection goes on.
  RawClient c(server.port());
  EXPECT_EQ(c.request(get("/x", "POST", "content-length: 3\r\n") + "abc").status, 405);
  EXPECT_EQ(c.request(get("/tray.html")).body, "<p>tray</p>");
}

TEST_F(LocalServer, AnAnswerThatReadsNoBodyIsGivenWithoutAskingForIt) {
  RawClient c(server.port());
  // The client holds back its five bytes until it is told to go on. A final answer comes instead
  // of the interim one, since the body would not be used.
  c.send(get("/library", "POST", "expect: 100-continue\r\ncontent-length: 5\r\n"));
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 405);
  // The client may or may not send the body after such an answer, so the server could not tell
  // those bytes from a next request and ends the connection.
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(LocalServer, ClosingRequestsEndTheConnection) {
  {
    RawClient c(server.port());
    auto r =
        c.request("GET /tray.html HTTP/1.1\r\nhost: localhost:3018\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(server.port());
    // HTTP/1.0 closes after the answer unless the client asks to keep the connection, so no
    // connection header is needed here.
    auto r = c.request("GET /tray.html HTTP/1.0\r\nhost: localhost:3018\r\n\r\n");
    EXPECT_EQ(r.body, "<p>tray</p>");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(LocalServer, SilentClientKeepsItsConnectionWhileOthersAreServed) {
  RawClient silent(server.port());
  for (int i = 0; i < 3; ++i) {
    RawClient other(server.port());
    EXPECT_EQ(other.request(get("/tray.html")).status, 200);
  }
  // A closed socket counts as readable too, so false rules out both data and an end of the
  // connection.
  EXPECT_FALSE(silent.readable(50));  // nothing sent, nothing closed
  EXPECT_EQ(silent.request(get("/tray.html")).status, 200);
}

TEST_F(LocalServer, BadInputClosesOnlyThatConnectionAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  // Opened before the bad input and used after it, to show that a connection already there is
  // untouched.
  RawClient bystander(server.port());
  // In turn: no request line, a header line without a colon, a head of 200 KiB, a chunk size that
  // is not hexadecimal, and two lengths that disagree.
  const std::string bad[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET / HTTP/1.1\r\nbad header line\r\n\r\n",
      "GET / HTTP/1.1\r\nx: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
      "POST /api/x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
  };
  for (const auto& b : bad) {
    RawClient c(server.port());
    try {
      c.send(b);
    } catch (const std::exception&) {
      // The server may close while a long head is still being sent.
    }
    EXPECT_TRUE(c.closed_by_peer()) << b.substr(0, 40);
  }
  // Resets in the middle of bodies, on both kinds of path.
  for (const char* target : {"/library", "/api/upload"}) {
    RawClient c(server.port());
    // Seven of the announced 100000 bytes are sent, so the server is still waiting for the body
    // when the reset arrives.
    c.send(get(target, "POST", "content-length: 100000\r\n") + "partial");
    c.reset();
  }
  EXPECT_EQ(bystander.request(get("/tray.html")).status, 200);
  RawClient after(server.port());
  EXPECT_EQ(after.request(get("/tray.html")).status, 200);
  // Broken requests and resets are ordinary events for the server and must not write to the error
  // output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LocalServer, AcceptedConnectionsAreNoDelayAndCloseOnExec) {
  RawClient c(server.port());
  EXPECT_EQ(c.request(get("/tray.html")).status, 200);  // accepted and set up by now
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  // The server runs in this process, so its end of the connection is one of our descriptors.
  int found = -1;
  for (int fd = 0; fd < 4096 && found < 0; ++fd) {
    sockaddr_in peer{};
    len = sizeof peer;
    // The server's end is the descriptor whose peer is this client's own address. The client's
    // descriptor is left out, and the ports can be compared as they are because both are in
    // network byte order.
    if (fd != c.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      found = fd;
  }
  ASSERT_GE(found, 0);
  int nodelay = 0;
  len = sizeof nodelay;
  ::getsockopt(found, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  // With the delay left on, a small write could be held back until earlier data is acknowledged.
  EXPECT_EQ(nodelay, 1);
  // Without this flag, a program started by the process would inherit the connection and could
  // keep it open.
  EXPECT_TRUE(::fcntl(found, F_GETFD) & FD_CLOEXEC);
}

// Makes sense only when no answer is due, because data that arrives would look the same as a
// close.
bool still_open(RawClient& c) { return !c.readable(50); }

TEST(LocalServerDeadlines, StalledHeadsAndIdleConnectionsCloseAtTheirRealLimits) {
  // Time moves only through advance(), so minutes of waiting pass at once and the limits can be
  // checked to the second.
  testing::ManualClock clock;
  RunningServer server("https://127.0.0.1:" + std::to_string(closed_port()), {},
                       testing::sample_files(), clock.limits());
  RawClient fresh(server.port());  // never sends a byte
  RawClient served(server.port());
  EXPECT_EQ(served.request(get("/tray.html")).status, 200);
  RawClient stalled(server.port());
  stalled.send("GET /tray.html HTTP/1.1\r\nhost: local");
  // The clock may move only after the server has seen these connections; otherwise their time
  // could start after the advance and the closes would come late.
  wait_until_read(stalled);
  wait_until_read(fresh);

  clock.advance(std::chrono::seconds(29));
  EXPECT_TRUE(still_open(stalled));
  // 30 s after its unfinished head the stalled client is closed, while the two idle ones stay
  // open.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(stalled.readable(5000));
  EXPECT_TRUE(stalled.closed_by_peer());

  clock.advance(std::chrono::seconds(89));  // 119 s without a request
  EXPECT_TRUE(still_open(fresh));
  EXPECT_TRUE(still_open(served));
  EXPECT_EQ(served.request(get("/tray.html")).status, 200);  // and its idle time starts over
  // At 120 s the client that never sent anything is closed. The other one asked at 119 s and has
  // been idle for a single second.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(fresh.readable(5000));
  EXPECT_TRUE(fresh.closed_by_peer());
  EXPECT_TRUE(still_open(served));
  // This makes 240 s, or 121 s since the last request at 119 s, which is past the limit of 120.
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(served.readable(5000));
  EXPECT_TRUE(served.closed_by_peer());
}

// One client of each pair resumes at 29 s and is served; its twin is closed at 30 s. The clock
// stands still in between, so the time of the last progress is the same for both.
TEST(LocalServerDeadlines, ClientsThatStallInABodyOrAnAnswerCloseAtThirtySeconds) {
  testing::ManualClock clock;
  auto files = testing::sample_files();
  const std::string big(16 << 20, 'b');
  files["/big.bin"] = big;
  RunningServer server("https://127.0.0.1:" + std::to_string(closed_port()), {}, files,
                       clock.limits());
  struct Phase {
    const char* what;
    std::function<void(RawClient&)> stall;   // sends what it sends and stops
    std::function<void(RawClient&)> resume;  // completes the request and checks the answer
    int rcvbuf = 0;                          // with one: the server is left writing
  };
  const Phase phases[] = {
      {"a head", [](RawClient& c) { c.send("GET /tray.html HTTP/1.1\r\nhost: local"); },
       [](RawClient& c) {
         c.send("host:3018\r\n\r\n");
         EXPECT_EQ(c.read_reply().body, "<p>tray</p>");
       }},
      {"a body",
       [](RawClient& c) { c.send(get("/tray.html", "GET", "content-length: 10\r\n") + "abcde"); },
       [](RawClient& c) {
         c.send("fghij");
         EXPECT_EQ(c.read_reply().body, "<p>tray</p>");
       }},
      {"reading an answer", [](RawClient& c) { c.send(get("/big.bin")); },
       [&big](RawClient& c) { EXPECT_EQ(c.read_reply().body.size(), big.size()); }, 4096},
  };
  std::vector<std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>>> pairs;
  for (const auto& p : phases) {
    auto on = std::make_unique<RawClient>(server.port(), p.rcvbuf);
    auto off = std::make_unique<RawClient>(server.port(), p.rcvbuf);
    p.stall(*on);
    p.stall(*off);
    for (RawClient* c : {on.get(), off.get()}) {
      wait_until_read(*c);
      // An answer stalls once the server's end takes no more of it and its last write has
      // been seen through: the queue stays the same over a few looks.
      if (p.rcvbuf) {
        int fd = server_end(*c);
        int last = -1, same = 0;
        ASSERT_TRUE(wait_until([&] {
          pollfd out{fd, POLLOUT, 0};
          int queued = 0;
          ::ioctl(fd, TIOCOUTQ, &queued);
          same = ::poll(&out, 1, 0) == 0 && queued == last ? same + 1 : 0;
          last = queued;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return same >= 3;
        }));
      }
    }
    pairs.emplace_back(std::move(on), std::move(off));
  }
  clock.advance(std::chrono::seconds(29));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(phases[i].what);
    phases[i].resume(*pairs[i].first);
  }
  clock.advance(std::chrono::seconds(1));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(phases[i].what);
    auto& off = *pairs[i].second;
    EXPECT_TRUE(off.readable(5000));
    auto rest = off.rest();
    EXPECT_LT(rest.size(), big.size());
    EXPECT_EQ(rest.find("<p>tray</p>"), std::string::npos);
  }
}

TEST(LocalServerDeadlines, AFullServerClosesTheConnectionStalledLongestWhateverItsPhase) {
  testing::ManualClock clock;
  auto limits = clock.limits();
  limits.max_connections = 4;
  RunningServer server("https://127.0.0.1:" + std::to_string(closed_port()), {},
                       testing::sample_files(), limits);
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const std::string& sent) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->send(sent);
    wait_until_read(*held.back());
    clock.advance(std::chrono::seconds(1));
  };
  hold(get("/tray.html", "GET", "content-length: 10\r\n") + "ab");  // owes a body since 0 s
  hold("GET /tray.html HTTP/1.1\r\n");                              // owes a head since 1 s
  for (int i = 0; i < 2; ++i) {  // idle since 2 s and 3 s, the time each was served at
    held.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_EQ(held.back()->request(get("/tray.html")).body, "<p>tray</p>");
    clock.advance(std::chrono::seconds(1));
  }
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int gone = 0; gone < 2; ++gone) {
    pages.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_EQ(pages.back()->request(get("/tray.html")).status, 200);
    EXPECT_TRUE(held[gone]->readable(5000)) << gone;
    EXPECT_TRUE(held[gone]->closed_by_peer()) << gone;
  }
  EXPECT_EQ(held[2]->request(get("/tray.html")).status, 200);
  EXPECT_EQ(held[3]->request(get("/tray.html")).status, 200);
  for (auto& p : pages) EXPECT_EQ(p->request(get("/tray.html")).status, 200);
}

// Another local program holds more connections than the process has descriptors under the
// usual soft limit of 1024; the application's page must still load. The connections live in
// a child process, so the descriptors that run short are the server's alone.
TEST(LocalServerDescriptors, APageStillLoadsWhile1100IdleConnectionsAreOpen) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit usual = saved;
  // A soft limit may not go above the hard one, so a system with less than 1024 keeps its own
  // maximum.
  usual.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  {
    RunningServer server("https://127.0.0.1:" + std::to_string(closed_port()));
    // The child reports through `ready` that its connections are made, and stays alive until the
    // parent closes its end of `hold`.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const std::uint16_t port = server.port();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      // The child inherited the lowered limit and needs more than 1024 descriptors. Raising it
      // here does not change the limit of the server's process.
      rlimit more = saved;
      ::setrlimit(RLIMIT_NOFILE, &more);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < 1100; ++i) {
        // The socket does not block, so connect returns at once and the child does not depend on
        // how fast the server accepts. The descriptors are kept open on purpose until the child
        // exits.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) ::_exit(1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      char done = 'x';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::read(hold[0], &done, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char done = 0;
    // The parent has closed its own writing end, so if the child gives up early this reads 0 bytes
    // and fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    RawClient page(port);
    auto r = page.request(get("/index.html"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><title>Orvo</title>");
    ::close(hold[1]);
    ::close(ready[0]);
    // Closing `hold` has ended the child's read, so it exits by itself and the wait below returns.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Another local program, run by this user or by any other, holds 300 connections that each
// announce a body of a gigabyte and never send it. The application's own pages still load.
TEST(LocalServerLockOut, ThreeHundredStalledConnectionsOfAnotherProcessDoNotKeepThePagesOut) {
  static constexpr const char* kStaller = R"(
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
heads = [b"POST /x HTTP/1.1\r\nhost: localhost:3018\r\ncontent-length: 1000000000\r\n\r\n",
         b"GET /tray.html HTTP/1.1\r\nhost: localhost:3018\r\ncontent-length: 1000000000\r\n\r\n"]
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(heads[i % 2])
    held.append(s)
print("READY", flush=True)
sys.stdin.read()
)";
  for (bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
    RunningServer server("https://127.0.0.1:" + std::to_string(closed_port()));
    std::vector<std::string> args;
    if (as_nobody)
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (std::string a : {std::string(ORVO_TEST_PYTHON), std::string("-c"), std::string(kStaller),
                          std::to_string(server.port()), std::string("300")})
      args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    FILE* from_child = ::fdopen(out[0], "r");
    char line[64] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, from_child));
    EXPECT_STREQ(line, "READY\n");

    auto start = std::chrono::steady_clock::now();
    for (const char* path : {"/index.html", "/assets/index-abc.js", "/tray.html"}) {
      RawClient page(server.port());
      EXPECT_EQ(page.request(get(path)).status, 200) << path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

    ::close(in[1]);
    std::fclose(from_child);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(LocalServer, GoesOnAcceptingAfterTheProcessRanOutOfDescriptors) {
  if (auto why = framework::testing::DescriptorsUsedUp::unusable()) GTEST_SKIP() << why;
  {
    RawClient first(server.port());  // the loop runs and waits for the next client
    EXPECT_EQ(first.request(get("/tray.html")).status, 200);
  }
  // Made in advance, because once the descriptors are used up the test could not get one for its
  // client either.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // The descriptors come back when this object goes out of scope, before the request is sent.
    framework::testing::DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.none_left());
    // This succeeds without the server's help: the kernel completes the connection and queues it
    // on the listening socket.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The accept loop is woken for the connection and cannot take it for want of a descriptor.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::string req = get("/tray.html");
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd p{client, POLLIN, 0};
  // The connection queued during the shortage has to be answered without a new client arriving to
  // wake the accept loop.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[512];
  auto n = ::recv(client, buf, sizeof buf, 0);
  // The status line up to the code, "HTTP/1.1 200", is 12 characters long, and the next check
  // reads exactly that many.
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  ::close(client);
}

TEST(LocalServerStart, SocketThatCannotBeAdoptedIsReported) {
  framework::Runtime runtime;
  testing::MapBundle bundle(testing::sample_files());
  auto client = make_local_server_client(runtime.executor());
  ASSERT_TRUE(client.ok());
  auto state =
      std::make_shared<const ServerState>(ServerState{bundle, client.value(), "https://s"});
  // The runtime has to be running already, since get() below blocks this thread until the
  // coroutine has ended.
  runtime.start();
  ::testing::internal::CaptureStderr();
  // A descriptor number nothing has open cannot be registered with the reactor.
  boost::asio::co_spawn(runtime.context(), run_local_server(state, BoundListener(9999, 3018)),
                        boost::asio::use_future)
      .get();
  // Reaching this line also shows that the failure did not leave the coroutine as an exception,
  // which get() would have thrown again. The message names the port and not the descriptor number.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvo: unable to serve on port 3018\n");
}

}  // namespace
}  // namespace orvo_desktop::server
