#pragma once
// A local server on a free loopback port, running on the application's two-thread runtime,
// serving a small in-memory bundle.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "framework/runtime.h"
#include "manifest/map_asset_source.h"
#include "server/local_server.h"
#include "test_http_client.h"

namespace orvo_desktop::server::testing {

class MapBundle final : public manifest::MapAssetSource {
 public:
  explicit MapBundle(std::map<std::string, std::string> files)
      : MapAssetSource(Files(files.begin(), files.end())) {}
};

// Tests depend on details here: the 2048 bytes of the script, the empty file, and the two
// spellings of the logo that differ only in case.
inline std::map<std::string, std::string> sample_files() {
  return {
      {"/index.html", "<!doctype html><title>Orvo</title>"},
      {"/tray.html", "<p>tray</p>"},
      {"/assets/index-abc.js", std::string(2048, 'j')},
      {"/assets/empty.js", ""},
      {"/assets/style.css", "body{}"},
      {"/manifest.webmanifest", "{}"},
      {"/config.json", "{\"a\":1}"},
      {"/logo.PNG", "png?"},
      {"/logo.png", "png!"},
      {"/font.woff2", "w2"},
      {"/notes.txt", "n"},
      {"/data.bin", "b"},
      {"/.well-known/apple-app-site-association", "{}"},
  };
}

class RunningServer {
 public:
  explicit RunningServer(std::string service_origin, ClientSettings settings = {},
                         std::map<std::string, std::string> files = sample_files(),
                         ConnectionLimits limits = {})
      : bundle_(std::move(files)) {
    auto listener = bind_local_listener(0);
    if (!listener) throw std::runtime_error(listener.error());
    // Read now, because the listener is moved into the coroutine below.
    port_ = listener.value().port();
    auto client = make_local_server_client(runtime_.executor(), settings);
    if (!client) throw std::runtime_error(client.error());
    auto state = std::make_shared<const ServerState>(
        ServerState{bundle_, client.value(), std::move(service_origin), std::move(limits)});
    // Being detached, the coroutine reports its result to nobody; it ends with the runtime.
    boost::asio::co_spawn(runtime_.executor(),
                          run_local_server(std::move(state), std::move(listener).value()),
                          boost::asio::detached);
    runtime_.start();
  }
  ~RunningServer() { runtime_.stop(); }

  std::uint16_t port() const { return port_; }
  framework::Runtime& runtime() { return runtime_; }

 private:
  // Declared before the runtime so that it is destroyed after it.
  MapBundle bundle_;
  framework::Runtime runtime_;
  std::uint16_t port_ = 0;
};

// A steady clock for connection deadlines that tests move forward by hand. Each move returns
// once the server has checked its deadlines against the new time.
class ManualClock {
 public:
  ConnectionLimits::Clock::time_point now() const {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(ConnectionLimits::Clock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    moves_->moved();
  }
  // Limits at their real values, read from this clock.
  ConnectionLimits limits() {
    ConnectionLimits l;
    l.now = [this] { return now(); };
    l.moves = moves_;
    return l;
  }

 private:
  ConnectionLimits::Clock::time_point start_ = ConnectionLimits::Clock::now();
  std::atomic<std::int64_t> offset_{0};
  std::shared_ptr<ClockMoves> moves_ = std::make_shared<ClockMoves>();
};

// The server runs in this process, so its end of a test connection is one of our descriptors.
inline int server_end(const RawClient& c) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in peer{};
    len = sizeof peer;
    if (fd != c.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the server has taken in everything this client sent.
inline void wait_until_read(const RawClient& c) {
  int fd = -1;
  ASSERT_TRUE(wait_until([&] { return (fd = server_end(c)) >= 0; }));
  ASSERT_TRUE(wait_until([&] {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }));
}

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  // Binding first yields a port that was free, and leaving the function releases it again.
  auto l = bind_local_listener(0);
  return l.value().port();  // closed when `l` goes
}

}  // namespace orvo_desktop::server::testing
