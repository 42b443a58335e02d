// The server over real loopback sockets: exact bytes, keep-alive, pipelining, bad input.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/use_future.hpp>

#include "test_http_client.h"
#include "test_server.h"

namespace orvo_desktop::server {
namespace {

using testing::closed_port;
using testing::get;
using testing::RawClient;
using testing::RunningServer;

// Forwarded requests go to a port with nothing behind it, so a 502 marks a forwarded path.
class LocalServer : public ::testing::Test {
 protected:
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
      {"POST", "/_halde/", 405, bare, ""},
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
  EXPECT_EQ(head.header("content-length"), "2048");
  EXPECT_EQ(head.header("cache-control"), "public, max-age=31536000, immutable");
  auto body = c.request(get("/assets/index-abc.js"));
  EXPECT_EQ(body.body, std::string(2048, 'j'));
}

TEST_F(LocalServer, ExactBytesOf405) {
  RawClient c(server.port());
  auto r = c.request(get("/library", "POST", "content-length: 3\r\n") + "abc");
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
      {"PATCH", "/_halde"},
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
  c.send(get("/tray.html") + get("/missing.js") + get("/config.json", "HEAD") +
         get("/library", "PUT", "content-length: 2\r\n") + "xy" + get("/api/x") +
         get("/notes.txt"));
  EXPECT_EQ(c.read_reply().body, "<p>tray</p>");
  EXPECT_EQ(c.read_reply().status, 404);
  EXPECT_EQ(c.read_reply(true).header("content-length"), "7");
  EXPECT_EQ(c.read_reply().status, 405);
  EXPECT_EQ(c.read_reply().status, 502);
  EXPECT_EQ(c.read_reply().body, "n");
}

TEST_F(LocalServer, HostAndOriginPlayNoPart) {
  RawClient c(server.port());
  auto r = c.request(
      "GET /tray.html HTTP/1.1\r\nhost: evil.example\r\norigin: https://evil.example\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  auto upgrade = c.request(
      "GET /tray.html HTTP/1.1\r\nhost: x\r\nconnection: upgrade\r\nupgrade: h2c\r\n\r\n");
  EXPECT_EQ(upgrade.status, 200);
  EXPECT_EQ(upgrade.body, "<p>tray</p>");
}

TEST_F(LocalServer, ClosingRequestsEndTheConnection) {
  {
    RawClient c(server.port());
    auto r = c.request("GET /tray.html HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(server.port());
    auto r = c.request("GET /tray.html HTTP/1.0\r\n\r\n");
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
  EXPECT_FALSE(silent.readable(50));  // nothing sent, nothing closed
  EXPECT_EQ(silent.request(get("/tray.html")).status, 200);
}

TEST_F(LocalServer, BadInputClosesOnlyThatConnectionAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  RawClient bystander(server.port());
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
    c.send(get(target, "POST", "content-length: 100000\r\n") + "partial");
    c.reset();
  }
  EXPECT_EQ(bystander.request(get("/tray.html")).status, 200);
  RawClient after(server.port());
  EXPECT_EQ(after.request(get("/tray.html")).status, 200);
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
    if (fd != c.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      found = fd;
  }
  ASSERT_GE(found, 0);
  int nodelay = 0;
  len = sizeof nodelay;
  ::getsockopt(found, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  EXPECT_TRUE(::fcntl(found, F_GETFD) & FD_CLOEXEC);
}

TEST(LocalServerStart, SocketThatCannotBeAdoptedIsReported) {
  framework::Runtime runtime;
  testing::MapBundle bundle(testing::sample_files());
  auto client = make_local_server_client(runtime.executor());
  ASSERT_TRUE(client.ok());
  auto state =
      std::make_shared<const ServerState>(ServerState{bundle, client.value(), "https://s"});
  runtime.start();
  ::testing::internal::CaptureStderr();
  // A descriptor number nothing has open cannot be registered with the reactor.
  boost::asio::co_spawn(runtime.context(), run_local_server(state, BoundListener(9999, 3018)),
                        boost::asio::use_future)
      .get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvo: unable to serve on port 3018\n");
}

}  // namespace
}  // namespace orvo_desktop::server
