// The HTTP client uploading to a plain-HTTP peer on loopback that reads as fast as the socket
// gives it: the body runs dry and the client pauses and resumes its sending many times a
// second, and a wake-up lost on any of them stalls the body for good.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/runtime.h"
#include "server/http_client.h"

namespace orvo_desktop::server {
namespace {

namespace asio = boost::asio;

// Takes one request with a content-length body, reads it as fast as the socket gives it and
// answers with the number of body bytes it read.
class FastSink {
 public:
  FastSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FastSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t body_read() const { return body_read_; }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string buf(1 << 20, '\0');
    std::string head;
    std::uint64_t want = 0;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      auto n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf.data(), static_cast<std::size_t>(n));
      end = head.find("\r\n\r\n");
    }
    std::string lower = head.substr(0, end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower.find("content-length: ");
    if (at != std::string::npos) want = std::stoull(lower.substr(at + 16));
    body_read_ = head.size() - (end + 4);
    while (body_read_ < want) {
      auto n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      body_read_ += static_cast<std::uint64_t>(n);
    }
    std::string count = std::to_string(body_read_.load());
    std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(count.size()) +
                        "\r\nconnection: close\r\n\r\n" + count;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> body_read_{0};
  std::thread thread_;
};

TEST(HttpClientUpload, ABodyTakenFasterThanItIsSentIsSentWhole) {
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  FastSink sink;
  framework::Runtime runtime;
  auto client = HttpClient::create(runtime.executor());
  ASSERT_TRUE(client);
  runtime.start();

  const std::uint64_t total = 512ull << 20;
  const std::string piece(64 * 1024, 'u');
  UpstreamRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/upload";
  request.method = "POST";
  request.body = {true, total};
  std::atomic<std::uint64_t> handed{0};
  // The sending task runs on a strand of its own, as a connection's task does.
  auto task = [&]() -> asio::awaitable<std::string> {
    auto transfer = client.value()->start(request);
    for (std::uint64_t sent = 0; sent < total; sent += piece.size()) {
      if (!co_await transfer->send_body(piece)) co_return "the transfer took no more";
      handed += piece.size();
    }
    co_await transfer->end_body();
    std::string answer;
    for (;;) {
      auto ev = co_await transfer->next();
      if (ev.kind == UpstreamEvent::Kind::data) answer += ev.data;
      if (ev.kind == UpstreamEvent::Kind::done) co_return ev.ok ? answer : "cut short";
    }
  };
  auto done = asio::co_spawn(asio::make_strand(runtime.executor()), task, asio::use_future);

  // Generous: a working client moves this in a second or two; a stalled one never does.
  std::uint64_t last = 0;
  for (int still = 0; done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;) {
    still = sink.body_read() == last ? still + 1 : 0;
    last = sink.body_read();
    ASSERT_LT(still, 3) << "the body stopped after " << last << " of " << total
                        << " bytes; the client had been handed " << handed.load();
  }
  EXPECT_EQ(done.get(), std::to_string(total));
}

}  // namespace
}  // namespace orvo_desktop::server
