#include "server/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "framework/descriptors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kEventSlots = 8;  // answer pieces buffered before the service is paused
constexpr std::size_t kBodySlots = 4;   // page body pieces buffered before the page is paused
constexpr long kBufferSize = 64 * 1024;

CURL* easy(void* p) { return static_cast<CURL*>(p); }
CURLM* multi(void* p) { return static_cast<CURLM*>(p); }

// The client library calls back from C: an exception must end there, as a failed call.
template <class R, class F>
R guarded(R on_error, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

// The client library checks at most once a second for connections to close.
constexpr auto kLookApart = std::chrono::milliseconds(1100);
constexpr std::size_t kIdleMarks = 64;
constexpr auto kPeakWindow = std::chrono::seconds(1);

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Every socket of a transfer is close-on-exec from birth, so that no process the application
// starts holds a connection to the service.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return guarded(CURL_SOCKET_BAD, [&]() -> curl_socket_t {
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  });
}

}  // namespace

struct HttpClient::Socket {
  explicit Socket(asio::strand<asio::any_io_executor> ex) : sd(ex) {}
  ~Socket() {
    if (sd.is_open()) sd.release();  // the descriptor belongs to the client library
  }
  asio::posix::stream_descriptor sd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// ---------------------------------------------------------------- transfer

UpstreamTransfer::UpstreamTransfer(const std::shared_ptr<HttpClient>& client,
                                   asio::strand<asio::any_io_executor> strand)
    : client_(client), strand_(strand), events_(strand, kEventSlots), body_(strand, kBodySlots) {}

UpstreamTransfer::~UpstreamTransfer() {
  if (easy_) curl_easy_cleanup(easy(easy_));
  if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

asio::awaitable<UpstreamEvent> UpstreamTransfer::next() {
  auto [ec, ev] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    UpstreamEvent failed;
    failed.kind = UpstreamEvent::Kind::done;
    co_return failed;
  }
  if (ev.kind == UpstreamEvent::Kind::data && recv_paused_) resume(false, true);
  co_return std::move(ev);
}

bool UpstreamTransfer::try_next(UpstreamEvent& out) {
  bool got = false;
  events_.try_receive([&](error_code ec, UpstreamEvent ev) {
    got = true;
    if (ec) {
      out = UpstreamEvent{};
      out.kind = UpstreamEvent::Kind::done;
    } else {
      out = std::move(ev);
    }
  });
  if (got && out.kind == UpstreamEvent::Kind::data && recv_paused_) resume(false, true);
  return got;
}

asio::awaitable<bool> UpstreamTransfer::send_body(std::string piece) {
  auto [ec] = co_await body_.async_send(error_code{}, std::move(piece),
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  if (send_paused_) resume(true, false);
  co_return true;
}

asio::awaitable<bool> UpstreamTransfer::end_body() { co_return co_await send_body(std::string{}); }

void UpstreamTransfer::cancel() {
  asio::post(strand_, [self = shared_from_this()] {
    if (auto client = self->client_.lock(); client && self->active_) client->detach(*self);
    self->finished_ = true;
    self->events_.close();
    self->body_.close();
  });
}

void UpstreamTransfer::resume(bool send, bool recv) {
  asio::post(strand_, [self = shared_from_this(), send, recv] {
    if (!self->active_) return;
    bool changed = false;
    if (send && self->send_paused_.exchange(false)) changed = true;
    if (recv && self->recv_paused_.exchange(false)) changed = true;
    if (!changed) return;
    int mask =
        (self->send_paused_ ? CURLPAUSE_SEND : 0) | (self->recv_paused_ ? CURLPAUSE_RECV : 0);
    curl_easy_pause(easy(self->easy_), mask);
  });
}

std::size_t UpstreamTransfer::on_header(const char* data, std::size_t len) {
  if (head_sent_) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    head_ = UpstreamEvent{};
    head_.kind = UpstreamEvent::Kind::head;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      long code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
        code = code * 10 + (rest[i++] - '0');
      head_.status = i == 3 ? code : 0;
      head_.reason = std::string(trim_ows(rest.substr(i)));
    }
    return len;
  }
  auto content = trim_ows(line);
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    if (head_.status < 200) return len;  // an interim answer; the real one follows
    head_sent_ = true;
    if (!events_.try_send(error_code{}, std::move(head_))) return 0;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation line belongs to the header before it.
    if (!head_.headers.empty()) {
      head_.headers.back().second.push_back(' ');
      head_.headers.back().second.append(content);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  head_.headers.emplace_back(lower_ascii(line.substr(0, colon)),
                             std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t UpstreamTransfer::on_write(const char* data, std::size_t len) {
  if (!events_.is_open()) return 0;
  UpstreamEvent ev;
  ev.kind = UpstreamEvent::Kind::data;
  ev.data.assign(data, len);
  // Marked before trying, so a reader that frees a slot meanwhile sees it and wakes us. A
  // mark left from an earlier pause stays: only lifting the pause may clear it.
  const bool paused = recv_paused_.exchange(true);
  if (events_.try_send(error_code{}, std::move(ev))) {
    if (!paused) recv_paused_ = false;
    return len;
  }
  if (!events_.is_open()) return 0;
  return CURL_WRITEFUNC_PAUSE;
}

// The library pauses sending when this returns PAUSE and only lifting the pause ends that, but
// it may still call here meanwhile (when told the socket can be written). A piece taken then
// does not lift the pause, so the mark stays for resume() to clear.
std::size_t UpstreamTransfer::on_read(char* buf, std::size_t len) {
  while (piece_off_ == piece_.size()) {
    if (body_eof_) return 0;
    bool got = false, failed = false;
    const bool paused = send_paused_.exchange(true);
    body_.try_receive([&](error_code ec, std::string piece) {
      got = true;
      if (ec)
        failed = true;
      else if (piece.empty())
        body_eof_ = true;
      else
        piece_ = std::move(piece), piece_off_ = 0;
    });
    if (failed) return CURL_READFUNC_ABORT;
    if (!got) return CURL_READFUNC_PAUSE;
    if (!paused) send_paused_ = false;
  }
  std::size_t n = std::min(len, piece_.size() - piece_off_);
  std::memcpy(buf, piece_.data() + piece_off_, n);
  piece_off_ += n;
  return n;
}

void UpstreamTransfer::finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  UpstreamEvent ev;
  ev.kind = UpstreamEvent::Kind::done;
  ev.ok = ok && head_sent_;
  // The end must not be lost when the buffer is full, so it waits for room.
  events_.async_send(error_code{}, std::move(ev), [](error_code) {});
  body_.close();
}

// ---------------------------------------------------------------- client

HttpClient::HttpClient(asio::any_io_executor ex, ClientSettings settings)
    : strand_(asio::make_strand(ex)), settings_(settings), timer_(strand_), idle_timer_(strand_) {}

HttpClient::~HttpClient() {
  if (multi_) {
    // Removing live transfers makes the library call back about sockets and timers; by now
    // nothing here may be reached through those calls any more.
    curl_multi_setopt(multi(multi_), CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi(multi_), CURLMOPT_TIMERDATA, nullptr);
  }
  for (auto& [fd, s] : sockets_) {
    s->gone = true;
    s->sd.release();
  }
  sockets_.clear();
  for (auto& [e, t] : active_) {
    curl_multi_remove_handle(multi(multi_), easy(e));
    t->active_ = false;
  }
  active_.clear();
  if (sweep_) {
    curl_multi_remove_handle(multi(multi_), easy(sweep_));
    curl_easy_cleanup(easy(sweep_));
  }
  if (multi_) curl_multi_cleanup(multi(multi_));
}

framework::Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor ex,
                                                                  ClientSettings settings) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return framework::fail(curl_easy_strerror(global));

  auto client = std::make_shared<HttpClient>(ex, settings);
  // The library makes a socket pair of its own for each multi handle, without close-on-exec;
  // it gets the flag at once.
  CURLM* m = curl_multi_init();
  framework::mark_descriptors_close_on_exec();
  if (!m) return framework::fail("Unable to create the HTTP client");
  client->multi_ = m;
  auto* self = client.get();
  curl_multi_setopt(
      m, CURLMOPT_SOCKETFUNCTION, +[](CURL*, curl_socket_t fd, int what, void* p, void*) -> int {
        if (!p) return 0;
        return guarded(-1, [&] { return static_cast<HttpClient*>(p)->on_socket(fd, what); });
      });
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, self);
  curl_multi_setopt(
      m, CURLMOPT_TIMERFUNCTION, +[](CURLM*, long ms, void* p) -> int {
        if (!p) return 0;
        return guarded(-1, [&] { return static_cast<HttpClient*>(p)->on_timer(ms); });
      });
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, self);
  // The library's cache limit counts connections in use too; it is kept at the number of
  // transfers plus the idle allowance (see fit_pool), and no cap is put on the total.
  CURLMcode mc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
  if (mc != CURLM_OK) return framework::fail(curl_multi_strerror(mc));
  // Trust follows the system store, or the files OpenSSL's own variables name.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) client->ca_file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) client->ca_dir_ = d;
  return client;
}

std::shared_ptr<UpstreamTransfer> HttpClient::start(UpstreamRequest request) {
  auto t = std::make_shared<UpstreamTransfer>(shared_from_this(), strand_);
  CURL* e = curl_easy_init();
  if (!e) {
    t->finished_ = false;
    asio::post(strand_, [t] { t->finish(false); });
    return t;
  }
  t->easy_ = e;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // The URL is parsed (and re-encoded) to find the service; the request line carries the
  // page's target byte for byte.
  if (!request.target.empty()) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, request.target.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, settings_.idle_seconds);
  if (request.low_speed_seconds > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());

  curl_easy_setopt(
      e, CURLOPT_HEADERFUNCTION, +[](char* d, size_t sz, size_t n, void* p) -> size_t {
        return guarded(std::size_t{0},
                       [&] { return static_cast<UpstreamTransfer*>(p)->on_header(d, sz * n); });
      });
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* p) -> size_t {
        return guarded(std::size_t{0},
                       [&] { return static_cast<UpstreamTransfer*>(p)->on_write(d, sz * n); });
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // Appended at the tail each time: appending to the head walks the whole list, which makes
  // a request with many headers cost the square of their number.
  curl_slist* list = nullptr;
  curl_slist* tail = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(tail, line.c_str());
    if (!grown) return false;
    if (!list) list = grown;
    tail = tail ? tail->next : grown;
    return true;
  };
  bool listed = true;
  std::string line;
  for (const auto& [name, value] : request.headers) {
    line = name;
    if (value.empty())
      line.push_back(';');  // the client's spelling of a header with an empty value
    else
      line.append(": ").append(value);
    listed = listed && append(line);
  }
  // The page's "expect" was answered by the server; the library must not wait for one of its
  // own from the service either.
  listed = listed && append("Expect:");
  t->header_list_ = list;
  if (!listed) {
    asio::post(strand_, [t] { t->finish(false); });
    return t;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body.present) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     request.body.length ? static_cast<curl_off_t>(*request.body.length)
                                         : static_cast<curl_off_t>(-1));
    curl_easy_setopt(
        e, CURLOPT_READFUNCTION, +[](char* d, size_t sz, size_t n, void* p) -> size_t {
          return guarded(std::size_t{CURL_READFUNC_ABORT},
                         [&] { return static_cast<UpstreamTransfer*>(p)->on_read(d, sz * n); });
        });
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  }

  asio::post(strand_, [self = shared_from_this(), t] {
    if (t->finished_) return;  // cancelled before it started
    CURLMcode mc = curl_multi_add_handle(multi(self->multi_), easy(t->easy_));
    if (mc != CURLM_OK) {
      t->finish(false);
      return;
    }
    t->active_ = true;
    self->active_.emplace(t->easy_, t);
    self->fit_pool();
    self->last_look_ = std::chrono::steady_clock::now();
    // Send at once rather than on the next turn of the loop.
    self->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return t;
}

void HttpClient::detach(UpstreamTransfer& t) {
  if (!t.active_) return;
  auto keep = active_.at(t.easy_);  // the map may hold the last reference
  active_.erase(t.easy_);
  t.active_ = false;
  curl_multi_remove_handle(multi(multi_), easy(t.easy_));
  fit_pool();
}

// When a transfer ends its connection goes back to the library's cache, and the library then
// closes the oldest idle connection if the cache holds more than its limit, counting those in
// use as well. So the limit follows the transfers: the most that ran at once within the last
// second or two, less the one ending, plus the idle allowance. Pages send their requests one
// after the other, so the number running dips between their requests; a limit that followed
// the dips would close connections that the next round needs again at once.
void HttpClient::fit_pool() {
  auto now = std::chrono::steady_clock::now();
  long running = static_cast<long>(active_.size());
  if (now - peak_from_ >= kPeakWindow) {
    previous_peak_ = now - peak_from_ >= 2 * kPeakWindow ? 0 : peak_;
    peak_ = 0;
    peak_from_ = now;
  }
  peak_ = std::max(peak_, running);
  long busy = std::max(peak_, previous_peak_);
  long limit = std::max(1L, busy - 1 + settings_.max_idle_connections);
  curl_multi_setopt(multi(multi_), CURLMOPT_MAXCONNECTS, limit);
}

void HttpClient::note_idle() {
  if (idle_since_.size() >= kIdleMarks) idle_since_.pop_front();
  idle_since_.push_back(std::chrono::steady_clock::now());
  if (!idle_timer_armed_)
    check_idle_at(idle_since_.front() + std::chrono::seconds(settings_.idle_seconds));
}

void HttpClient::check_idle_at(std::chrono::steady_clock::time_point at) {
  idle_timer_armed_ = true;
  idle_timer_.expires_at(at);
  idle_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->idle_timer_armed_ = false;
    if (!ec) self->close_idle();
  }));
}

// The library closes connections idle beyond a transfer's maximum age only when that
// transfer looks for a connection. A transfer that can never connect anywhere (a local
// socket path that is no socket) and takes no cached connection makes it look.
void HttpClient::close_idle() {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  auto idle = std::chrono::seconds(settings_.idle_seconds);
  if (sweep_ || now - last_look_ < kLookApart) {
    check_idle_at(std::max(now, last_look_) + kLookApart);
    return;
  }
  while (!idle_since_.empty() && now - idle_since_.front() >= idle) idle_since_.pop_front();
  if (CURL* e = curl_easy_init()) {
    curl_easy_setopt(e, CURLOPT_URL, "http://localhost/");
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, "/dev/null");
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(0L, settings_.idle_seconds - 1));
    if (curl_multi_add_handle(multi(multi_), e) == CURLM_OK) {
      sweep_ = e;
      last_look_ = now;
      action(CURL_SOCKET_TIMEOUT, 0);
    } else {
      curl_easy_cleanup(e);
    }
  }
  if (!idle_since_.empty()) check_idle_at(idle_since_.front() + idle);
}

int HttpClient::on_socket(int fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end()) {
      // Let go of the descriptor now: the library closes it and may reuse its number at once.
      it->second->gone = true;
      it->second->sd.release();
      sockets_.erase(it);
    }
    return 0;
  }
  auto& s = sockets_[fd];
  if (!s) {
    // The library's own name lookups wait on a socket pair made without close-on-exec.
    framework::set_close_on_exec(fd);
    s = std::make_shared<Socket>(strand_);
    error_code ec;
    s->sd.assign(fd, ec);
    if (ec) {
      sockets_.erase(fd);
      return -1;
    }
  }
  s->want = what;
  arm(s, fd);
  return 0;
}

void HttpClient::arm(const std::shared_ptr<Socket>& s, int fd) {
  using asio::posix::descriptor_base;
  // The reactor is edge-triggered: readiness that arrived before the wait was queued would
  // be missed, so the descriptor is polled once right after queueing.
  short check = 0;
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    check |= POLLIN;
    s->sd.async_wait(
        descriptor_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), s, fd](error_code ec) {
          s->reading = false;
          if (ec || s->gone) return;
          if (s->want & CURL_POLL_IN) self->action(fd, CURL_CSELECT_IN);
          if (!s->gone) self->arm(s, fd);
        }));
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    check |= POLLOUT;
    s->sd.async_wait(
        descriptor_base::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this(), s, fd](error_code ec) {
          s->writing = false;
          if (ec || s->gone) return;
          if (s->want & CURL_POLL_OUT) self->action(fd, CURL_CSELECT_OUT);
          if (!s->gone) self->arm(s, fd);
        }));
  }
  if (!check) return;
  pollfd p{fd, check, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  int events = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (p.revents & POLLERR) events |= CURL_CSELECT_ERR;
  if (!events) return;
  asio::post(strand_, [self = shared_from_this(), s, fd, events] {
    if (!s->gone) self->action(fd, events);
  });
}

int HttpClient::on_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due now: run it as soon as this call is over, without a trip through the timer.
    timer_.cancel();
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (self && !ec) self->action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void HttpClient::action(int fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi(multi_), fd, events, &running);
  collect_done();
}

void HttpClient::collect_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi(multi_), &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    CURLcode rc = m->data.result;
    if (e == sweep_) {
      curl_multi_remove_handle(multi(multi_), e);
      curl_easy_cleanup(e);
      sweep_ = nullptr;
      continue;
    }
    auto it = active_.find(e);
    if (it == active_.end()) continue;
    auto t = it->second;
    detach(*t);
    t->finish(rc == CURLE_OK);
    if (rc == CURLE_OK) note_idle();
  }
}

}  // namespace orvo_desktop::server
