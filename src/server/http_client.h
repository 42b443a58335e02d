#pragma once
// The one HTTP client of the local server: libcurl's multi interface driven by the
// application's io_context, streaming bodies both ways with backpressure.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "framework/result.h"
#include "server/forwarding.h"
#include "server/http_types.h"

namespace orvo_desktop::server {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  long idle_seconds = 30;         // a pooled connection unused this long is closed
  long max_idle_connections = 4;  // pooled beyond those in use; any number may be in use
};

struct UpstreamEvent {
  enum class Kind { head, data, done };
  Kind kind = Kind::done;
  long status = 0;
  std::string reason;
  HeaderList headers;  // lower-case names, in the order received
  std::string data;
  bool ok = false;  // for done: the whole answer arrived
};

class HttpClient;

// One forwarded request in flight. The connection task sends the page's body pieces and reads
// the answer's head, its body pieces and the end. Dropping the last handle aborts the transfer.
class UpstreamTransfer : public std::enable_shared_from_this<UpstreamTransfer> {
 public:
  using EventChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, UpstreamEvent)>;
  using BodyChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  UpstreamTransfer(const std::shared_ptr<HttpClient>& client,
                   boost::asio::strand<boost::asio::any_io_executor> strand);
  ~UpstreamTransfer();

  // Next event; after the done event nothing follows.
  boost::asio::awaitable<UpstreamEvent> next();
  // The next event when one is already waiting.
  bool try_next(UpstreamEvent& ev);
  // One non-empty piece of the page's body; false once the transfer takes no more.
  boost::asio::awaitable<bool> send_body(std::string piece);
  // The end of the page's body.
  boost::asio::awaitable<bool> end_body();
  void cancel();

 private:
  friend class HttpClient;
  void resume(bool send, bool recv);
  std::size_t on_header(const char* data, std::size_t len);
  std::size_t on_write(const char* data, std::size_t len);
  std::size_t on_read(char* buf, std::size_t len);
  void finish(bool ok);

  // The client owns its transfers while they run; a transfer only points back weakly.
  std::weak_ptr<HttpClient> client_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  void* easy_ = nullptr;
  void* header_list_ = nullptr;
  EventChannel events_;
  BodyChannel body_;
  // Touched only on the client's strand.
  bool active_ = false;
  bool finished_ = false;
  // Written on the strand; read by the connection task to skip needless wake-ups.
  std::atomic<bool> send_paused_{false};
  std::atomic<bool> recv_paused_{false};
  bool head_sent_ = false;
  bool body_eof_ = false;
  std::string piece_;
  std::size_t piece_off_ = 0;
  UpstreamEvent head_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Builds the client; the failure is the client library's own text.
  static framework::Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor ex,
                                                               ClientSettings settings = {});
  explicit HttpClient(boost::asio::any_io_executor ex, ClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts sending; the answer arrives as events on the returned transfer.
  std::shared_ptr<UpstreamTransfer> start(UpstreamRequest request);

 private:
  friend class UpstreamTransfer;
  struct Socket;
  int on_socket(int fd, int what);
  int on_timer(long timeout_ms);
  void arm(const std::shared_ptr<Socket>& s, int fd);
  void action(int fd, int events);
  void collect_done();
  void detach(UpstreamTransfer& t);
  void fit_pool();
  void note_idle();
  void check_idle_at(std::chrono::steady_clock::time_point at);
  void close_idle();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  ClientSettings settings_;
  void* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  // Idle connections are closed by the client library only while it looks for a connection;
  // these arrange for it to look when connections have been idle long enough.
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  std::deque<std::chrono::steady_clock::time_point> idle_since_;
  std::chrono::steady_clock::time_point last_look_{};
  // Transfers running at once, at most, in this window and the one before.
  long peak_ = 0;
  long previous_peak_ = 0;
  std::chrono::steady_clock::time_point peak_from_{};
  void* sweep_ = nullptr;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<void*, std::shared_ptr<UpstreamTransfer>> active_;
  std::string ca_file_, ca_dir_;
};

}  // namespace orvo_desktop::server
