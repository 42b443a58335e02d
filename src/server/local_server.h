#pragma once
// The loopback HTTP/1.1 server every page of the application is loaded from. It serves the
// embedded web bundle and forwards the service's API paths to the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <boost/asio/ip/tcp.hpp>
#include "build_settings.h"

#include "framework/result.h"
#include "manifest/asset_source.h"
#include "server/http_client.h"
#include "server/routing.h"

namespace orvo_desktop::server {

inline constexpr std::uint16_t kLocalPort = 3018;

// The authorities a page of the application sends as "host", and the one origin its API
// calls come from.
inline constexpr std::string_view kLocalHosts[] = {"localhost:3018", "127.0.0.1:3018"};
inline constexpr std::string_view kLocalOrigin = build::kTrustedOrigin;

// Tells the server that a clock moved by hand (tests) has moved, so it looks at its deadlines
// again at once instead of when the real time of the next one comes.
class ClockMoves {
 public:
  void on_move(std::function<void()> fn);
  // Runs every listener; call from outside the runtime's threads. Each returns once the
  // deadlines have been checked and the closing of the expired connections is on its way.
  void moved();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> listeners_;
};

// What the server keeps open for its peers. Any local process can connect, so none of this is
// unbounded; the application's own webviews use a few dozen connections at most.
struct ConnectionLimits {
  using Clock = std::chrono::steady_clock;
  // When full, the connection whose client has made no progress for longest is closed.
  std::size_t max_connections = 256;
  // A client that owes a head, a body or the reading of an answer and makes no progress this
  // long is closed. Waiting for the service's answer is not the client's stall.
  Clock::duration stall_time = std::chrono::seconds(30);
  Clock::duration idle_time = std::chrono::minutes(2);  // between requests
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::shared_ptr<ClockMoves> moves;  // with a `now` moved by hand
};

// Shared by the accept loop and every connection; never changes once built.
struct ServerState {
  const manifest::AssetSource& assets;
  std::shared_ptr<HttpClient> client;
  std::string service_origin;  // "https://host", no port, path or trailing "/"
  ConnectionLimits limits = {};
};

// A bound, listening, non-blocking, close-on-exec socket not yet handed to the reactor.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  BoundListener(BoundListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  BoundListener& operator=(BoundListener&& o) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// 127.0.0.1:<port>, address reuse, backlog 128. Port 0 picks a free port (tests).
// Failure: "Cannot start Orvo: port <port> is in use (<system error text>)".
framework::Result<BoundListener> bind_local_listener(std::uint16_t port);

// The HTTP client forwarded requests use.
framework::Result<std::shared_ptr<HttpClient>> make_local_server_client(
    boost::asio::any_io_executor ex, ClientSettings settings = {});

// The accept loop; co_spawn it detached. It ends only when the socket cannot be adopted.
// Failed accepts are retried after a pause.
boost::asio::awaitable<void> run_local_server(std::shared_ptr<const ServerState> state,
                                              BoundListener listener);

class ConnectionTable;

// One connection, first byte to close. The stream's executor must be a strand: a forwarded
// request reads the page's body while it writes the service's answer. With a table, the
// connection is counted there and closed when its deadlines pass.
boost::asio::awaitable<void> serve_local_connection(
    boost::asio::ip::tcp::socket stream, std::shared_ptr<const ServerState> state,
    std::shared_ptr<ConnectionTable> table = nullptr);

}  // namespace orvo_desktop::server
