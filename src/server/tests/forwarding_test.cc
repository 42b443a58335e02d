// Forwarding through the local server to an HTTPS fake of the service, reached the way the
// application reaches it: a proxy tunnel to https://service.orvo.test, trusted via a test CA.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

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

constexpr const char* kOrigin = "https://service.orvo.test";

std::vector<std::string> values(const json& record, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : record["headers"]) {
    auto n = h[0].get<std::string>();
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  char b[3];
  for (unsigned char c : d) std::snprintf(b, sizeof b, "%02x", c), out += b;
  return out;
}

class Forwarding : public ::testing::Test {
 protected:
  FakeService fake;
  RunningServer server{kOrigin};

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
                         "user-agent: OrvoDesktop/0.1.28\r\n"));
  EXPECT_EQ(rec["connectHost"], "service.orvo.test:443");
  EXPECT_EQ(rec["target"], "/api/me?x=%2F&y");
  EXPECT_EQ(values(rec, "host"), std::vector<std::string>{"service.orvo.test"});
  EXPECT_EQ(values(rec, "origin"), std::vector<std::string>{kOrigin});
  EXPECT_EQ(values(rec, "referer"), std::vector<std::string>{std::string(kOrigin) + "/"});
  EXPECT_EQ(values(rec, "cookie"), std::vector<std::string>{"sid=abc; theme=dark"});
  EXPECT_EQ(values(rec, "x-rep"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(values(rec, "x-custom"), std::vector<std::string>{"still-here"});
  EXPECT_EQ(values(rec, "accept-encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(values(rec, "user-agent"), std::vector<std::string>{"OrvoDesktop/0.1.28"});
  EXPECT_TRUE(values(rec, "connection").empty());
  EXPECT_TRUE(values(rec, "content-length").empty());
}

TEST_F(Forwarding, TargetsMethodsAndBodies) {
  struct Case {
    std::string raw;
    const char* method;
    const char* target;
    int body_length;
    const char* framing;  // which framing header the service saw, if any
  };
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
    if (k.framing && k.framing == std::string_view("content-length")) {
      EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(k.body_length)});
    } else if (k.framing) {
      EXPECT_TRUE(lengths.empty());
      EXPECT_EQ(values(rec, k.framing), std::vector<std::string>{"chunked"});
    } else {
      EXPECT_TRUE(lengths.empty() || lengths == std::vector<std::string>{"0"});
    }
  }
}

TEST_F(Forwarding, CookiesComeBackWithoutSecureAndInvalidOnesAreDropped) {
  RawClient c(server.port());
  auto r = c.request(get("/api/cookies"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.all("set-cookie"), (std::vector<std::string>{"a=1; Path=/; HttpOnly", "sid=x"}));
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.body, "ok");
}

TEST_F(Forwarding, RedirectsErrorsAndCompressedBodiesPassUnchanged) {
  RawClient c(server.port());
  auto redirect = c.request(get("/api/redirect"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://elsewhere.orvo.test/login?next=%2Fapi");

  auto zipped = c.request(get("/api/gzip", "GET", "accept-encoding: gzip\r\n"));
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  ASSERT_GE(zipped.body.size(), 2u);
  EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(zipped.header("content-length"), std::to_string(zipped.body.size()));

  for (int code : {204, 304, 404, 500, 503}) {
    auto r = c.request(get("/api/status?code=" + std::to_string(code)));
    EXPECT_EQ(r.status, code);
  }
  auto head = c.request(get("/api/download?size=1000", "HEAD"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(c.request(get("/api/echo")).status, 200);  // the connection is still in step
}

TEST_F(Forwarding, LargeBodiesStreamBothWays) {
  const std::size_t size = 8 * 1024 * 1024 + 123;
  RawClient c(server.port());
  for (const char* chunked : {"0", "1"}) {
    auto r = c.request(get("/api/download?size=" + std::to_string(size) + "&chunked=" + chunked));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), size);
    EXPECT_TRUE(r.body == pattern(size)) << "chunked=" << chunked;
  }
  auto body = pattern(size);
  auto up = c.request(
      get("/api/upload", "POST", "content-length: " + std::to_string(size) + "\r\n") + body);
  auto rec = json::parse(up.body);
  EXPECT_EQ(rec["bodyLength"], size);
  EXPECT_EQ(rec["sha256"], sha256_hex(body));
}

// Polls `read` until its value stops changing for a few rounds.
template <class F>
std::uint64_t settle(F read) {
  std::uint64_t last = read();
  int still = 0;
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
  slow.send(get("/api/download?size=" + std::to_string(total) + "&id=d1"));
  RawClient probe(server.port());
  auto sent = settle([&] {
    auto r = probe.request(get("/api/progress?id=d1"));
    return json::parse(r.body)["sent"].get<std::uint64_t>();
  });
  // Socket buffers on the way hold some MiB; a server that collected the body would have
  // taken all of it.
  EXPECT_LT(sent, 48ull << 20);
  auto r = slow.read_reply(false, false);
  EXPECT_EQ(slow.body_bytes_read, total);
  EXPECT_EQ(r.status, 200);
}

TEST_F(Forwarding, UploadIsTakenFromThePageOnlyAsFastAsTheServiceReadsIt) {
  const std::uint64_t total = 256ull << 20;
  RawClient page(server.port());
  page.send(
      get("/api/upload?hold=u1", "POST", "content-length: " + std::to_string(total) + "\r\n"));
  int flags = ::fcntl(page.fd(), F_GETFL);
  ::fcntl(page.fd(), F_SETFL, flags | O_NONBLOCK);
  const std::string piece = pattern(256 * 1024);
  std::uint64_t written = 0;
  auto push = [&] {
    while (written < total) {
      auto n = ::send(page.fd(), piece.data(),
                      std::min<std::uint64_t>(piece.size(), total - written), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::uint64_t>(n);
    }
    return written;
  };
  auto stuck_at = settle(push);
  EXPECT_LT(stuck_at, 48ull << 20);

  RawClient other(server.port());
  EXPECT_EQ(other.request(get("/api/release?id=u1")).status, 200);
  ::fcntl(page.fd(), F_SETFL, flags);
  while (written < total) {
    auto n = ::send(page.fd(), piece.data(), std::min<std::uint64_t>(piece.size(), total - written),
                    MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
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
            "content-length: 36\r\ndate: " +
                date + "\r\n\r\n");
  EXPECT_EQ(r.body, R"({"error":"Upstream API unreachable"})");
  FakeService::use_proxy(fake.port());
  EXPECT_EQ(c.request(get("/api/me")).status, 200);  // and the connection goes on
}

TEST_F(Forwarding, PageGoingAwayMidAnswerLeavesTheServerServing) {
  {
    RawClient c(server.port());
    c.send(get("/api/download?size=" + std::to_string(64 << 20)));
    c.read_reply(true);  // the head only
    c.reset();
  }
  RawClient c(server.port());
  EXPECT_EQ(c.request(get("/api/echo")).status, 200);
}

TEST(ForwardingDirect, ServiceReachedWithoutAProxy) {
  FakeService fake;
  FakeService::no_proxy();
  RunningServer server("https://localhost:" + std::to_string(fake.port()));
  RawClient c(server.port());
  auto r = c.request(get("/api/echo"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["connectHost"], nullptr);
}

TEST(ForwardingSilent, HandshakeNeverAnsweredEndsAtTheConnectTimeOut) {
  FakeService fake;
  ClientSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(300);
  RunningServer server("https://silent.orvo.test", settings);
  RawClient c(server.port());
  auto r = c.request(get("/api/me"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"Upstream API unreachable"})");
}

}  // namespace
}  // namespace orvo_desktop::server
