#include "server/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "framework/descriptors.h"
#include "server/assets.h"
#include "server/forwarding.h"

namespace orvo_desktop::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr std::size_t kCoalesce = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;          // what a waiting connection reads into
constexpr std::size_t kKeptBuffer = 16 * 1024;    // larger head buffers go back after a request
constexpr std::size_t kWatchedBytes = 64 * 1024;  // pipelined bytes taken while an answer waits
constexpr std::size_t kLingerBytes = 64 * 1024;   // read and dropped before an ending close
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kUnreachableBody = R"({"error":"Upstream API unreachable"})";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// "Mon, 21 Dec 2026 14:17:48 GMT", formatted once a second per thread; independent of the
// process locale.
std::string_view http_date() {
  thread_local std::time_t last = 0;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last = now;
  }
  return text;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

const HeaderList::value_type* find_header(const HeaderList& h, std::string_view name) {
  for (const auto& kv : h)
    if (kv.first == name) return &kv;
  return nullptr;
}

std::string_view reason_for(unsigned status, std::string_view upstream_reason = {}) {
  auto r = http::obsolete_reason(http::int_to_status(status));
  if (r == "<unknown-status>") return upstream_reason.empty() ? "Unknown" : upstream_reason;
  return r;
}

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  (void)ec;
  out.append(buf, end);
}

enum class Framing { given, fixed, chunked, until_close };

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Codings { clear, unclear, unsupported };

// A request body is framed by its length or, when transfer codings are given, only by a final
// chunked coding; anything else leaves its end unknown and what follows would be read as a
// new request. A coding before that final chunked is one this server cannot undo.
Codings body_codings(const http::request_header<>& req) {
  auto codings = req.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return Codings::clear;
  if (req.version() < 11 || req.count(http::field::content_length) != 0) return Codings::unclear;
  int chunked = 0;
  int others = 0;
  bool last_chunked = false;
  for (auto it = codings.first; it != codings.second; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto coding = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      last_chunked = iequals(coding, "chunked");
      if (last_chunked)
        ++chunked;
      else
        ++others;
    }
  }
  if (chunked != 1 || !last_chunked) return Codings::unclear;
  return others == 0 ? Codings::clear : Codings::unsupported;
}

// Only the application's own pages reach the server by these names; a page of any other site
// that resolves its own name to the loopback address sends its own name.
bool host_is_local(const http::request_header<>& req) {
  auto hosts = req.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return false;
  for (auto local : kLocalHosts)
    if (iequals(hosts.first->value(), local)) return true;
  return false;
}

// API calls are the application's pages' own: a browser names the calling page's origin.
bool origin_is_local(const http::request_header<>& req) {
  auto origins = req.equal_range(http::field::origin);
  if (origins.first == origins.second) return true;
  return std::next(origins.first) == origins.second && origins.first->value() == kLocalOrigin;
}

bool expects_continue(const http::request_header<>& req) {
  if (req.version() < 11) return false;
  auto it = req.find(http::field::expect);
  return it != req.end() && iequals(trim_ows(it->value()), "100-continue");
}

// Status line and header block. `fixed_length` adds the codec's own "content-length" when the
// headers carry none.
std::string format_head(unsigned status, std::string_view reason, const HeaderList& headers,
                        Framing framing, std::uint64_t fixed_length, bool keep_alive) {
  std::string out;
  std::size_t size = 64;
  for (const auto& [n, v] : headers) size += n.size() + v.size() + 4;
  out.reserve(size + 64);
  out.append("HTTP/1.1 ");
  append_number(out, status);
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& [n, v] : headers) {
    out.append(n);
    out.append(": ");
    out.append(v);
    out.append("\r\n");
  }
  if (framing == Framing::fixed) {
    out.append("content-length: ");
    append_number(out, fixed_length);
    out.append("\r\n");
  } else if (framing == Framing::chunked) {
    out.append("transfer-encoding: chunked\r\n");
  }
  if (!keep_alive) out.append("connection: close\r\n");
  if (!find_header(headers, "date")) {
    out.append("date: ");
    out.append(http_date());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

// Every open connection of one server with what its client owes and since when, so that the
// connection stalled longest can make room and stalled ones are closed. The lock covers only
// the list and the bookkeeping; closing happens on each connection's own strand. One timer
// waits for the nearest deadline, and none while no connection is open.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Clock = ConnectionLimits::Clock;
  using time_point = Clock::time_point;

  struct Slot {
    explicit Slot(asio::any_io_executor ex) : strand(std::move(ex)) {}
    asio::any_io_executor strand;
    // Set and cleared on the strand by the connection; read there by the closing job.
    tcp::socket* socket = nullptr;
    bool closed_early = false;
    // Guarded by the table's lock.
    bool idle = true;      // between requests
    bool in_head = false;  // a head has begun to arrive
    int owing = 0;         // body reads and answer writes under way
    time_point since;      // the client's last progress, or the start of what it owes
    bool listed = false;
    std::list<std::shared_ptr<Slot>>::iterator where;
  };

  explicit ConnectionTable(asio::any_io_executor ex, ConnectionLimits limits)
      : limits_(std::move(limits)), strand_(asio::make_strand(ex)), timer_(strand_) {}

  // After construction, once shared.
  void start() {
    if (limits_.moves)
      limits_.moves->on_move([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::promise<void> swept;
        asio::post(self->strand_, [&] {
          self->sweep();
          swept.set_value();
        });
        swept.get_future().wait();
      });
  }

  // A new connection, idle from now. When the table is full, the connection stalled longest
  // goes first, whatever it is doing; one only waiting for the service goes last.
  std::shared_ptr<Slot> join(asio::any_io_executor strand) {
    auto slot = std::make_shared<Slot>(std::move(strand));
    std::shared_ptr<Slot> evicted;
    bool rearm = false;
    {
      auto now = limits_.now();
      std::lock_guard lock(mutex_);
      if (slots_.size() >= limits_.max_connections && !slots_.empty()) {
        for (const auto& s : slots_)
          if (!evicted || stalled_before(*s, *evicted)) evicted = s;
        unlist(*evicted);
      }
      slot->since = now;
      list(slot);
      rearm = note_deadline(*slot);
    }
    if (evicted) close(evicted);
    if (rearm) post_arm();
    return slot;
  }

  void leave(Slot& slot) {
    bool empty = false;
    {
      std::lock_guard lock(mutex_);
      if (slot.listed) unlist(slot);
      empty = slots_.empty() && armed_ != time_point::max();
      if (empty) armed_ = time_point::max();
    }
    if (empty) post_arm();  // nothing left to wait for
  }

  enum class Mark { idle, head, request, owe, progress, paid };

  // Every mark is progress of the client, except the start of a debt while another runs.
  void mark(Slot& slot, Mark m) {
    auto now = limits_.now();
    bool rearm = false;
    {
      std::lock_guard lock(mutex_);
      switch (m) {
        case Mark::idle:
          slot.idle = true;
          slot.in_head = false;
          slot.owing = 0;
          break;
        case Mark::head:
          slot.idle = false;
          slot.in_head = true;
          break;
        case Mark::request:
          slot.in_head = false;
          break;
        case Mark::owe:
          if (slot.owing++ > 0) return;
          break;
        case Mark::progress:
          break;
        case Mark::paid:
          if (slot.owing > 0) --slot.owing;
          break;
      }
      slot.since = now;
      if (slot.listed) rearm = note_deadline(slot);
    }
    if (rearm) post_arm();
  }

 private:
  time_point deadline(const Slot& s) const {
    if (s.idle) return s.since + limits_.idle_time;
    if (s.in_head || s.owing > 0) return s.since + limits_.stall_time;
    return time_point::max();  // waiting for the service
  }
  static bool owes_nothing(const Slot& s) { return !s.idle && !s.in_head && s.owing == 0; }
  static bool stalled_before(const Slot& a, const Slot& b) {
    if (owes_nothing(a) != owes_nothing(b)) return owes_nothing(b);
    return a.since < b.since;
  }

  // Under the lock: true when the timer must be brought forward for this slot.
  bool note_deadline(const Slot& s) {
    auto d = deadline(s);
    if (d >= armed_) return false;
    armed_ = d;
    return true;
  }

  void post_arm() {
    asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  }

  // On the strand: the timer waits for `armed_`, read from the injected clock.
  void arm() {
    time_point at;
    {
      std::lock_guard lock(mutex_);
      at = armed_;
    }
    if (at == time_point::max()) {
      timer_.cancel();
      return;
    }
    auto left = at - limits_.now();
    timer_.expires_after(left > Clock::duration::zero() ? left : Clock::duration::zero());
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweep();
    });
  }

  // On the strand: closes every connection past its deadline and waits for the next one.
  void sweep() {
    std::vector<std::shared_ptr<Slot>> expired;
    {
      auto now = limits_.now();
      auto next = time_point::max();
      std::lock_guard lock(mutex_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        auto& s = *it++;
        auto d = deadline(*s);
        if (d > now) {
          next = std::min(next, d);
          continue;
        }
        expired.push_back(s);
        unlist(*s);
      }
      armed_ = next;
    }
    for (auto& s : expired) close(s);
    arm();
  }

  void list(const std::shared_ptr<Slot>& slot) {
    slot->where = slots_.insert(slots_.end(), slot);
    slot->listed = true;
  }
  void unlist(Slot& slot) {
    slots_.erase(slot.where);
    slot.listed = false;
  }

  // On the connection's strand, where its task is suspended.
  void close(const std::shared_ptr<Slot>& slot) {
    asio::post(slot->strand, [slot] {
      if (!slot->socket) {
        slot->closed_early = true;
        return;
      }
      error_code ec;
      slot->socket->shutdown(tcp::socket::shutdown_both, ec);
      slot->socket->close(ec);
    });
  }

  ConnectionLimits limits_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // on strand_
  std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> slots_;
  time_point armed_ = time_point::max();  // guarded by mutex_
};

void ClockMoves::on_move(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(fn));
}

void ClockMoves::moved() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (auto& fn : listeners) fn();
}

namespace {

using Mark = ConnectionTable::Mark;

// How a body ended when reading it stopped.
enum class BodyEnd { ok, malformed, gone };

class Connection {
 public:
  Connection(tcp::socket sock, std::shared_ptr<ConnectionTable> table,
             std::shared_ptr<ConnectionTable::Slot> slot)
      : sock_(std::move(sock)), table_(std::move(table)), slot_(std::move(slot)) {
    if (slot_) slot_->socket = &sock_;
  }
  ~Connection() {
    if (slot_) {
      slot_->socket = nullptr;
      table_->leave(*slot_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool closed_early() const { return slot_ && slot_->closed_early; }
  tcp::socket& socket() { return sock_; }
  beast::flat_buffer& buffer() { return buf_; }
  http::request_parser<http::buffer_body>& parser() { return *parser_; }
  // The page closed its end while an answer was on its way; nothing more is read from it.
  bool peer_gone() const { return peer_gone_; }
  void set_peer_gone() { peer_gone_ = true; }

  // Waits for the next request head. False when the connection is done.
  asio::awaitable<bool> read_head() {
    parser_.reset();
    if (peer_gone_) co_return false;
    if (buf_.size() == 0) {
      if (buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
      mark(Mark::idle);
      auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kFirstRead), tuple_awaitable);
      if (ec) co_return false;
      buf_.commit(n);
    }
    mark(Mark::head);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(sock_, buf_, *parser_, tuple_awaitable);
    if (ec) co_return false;
    mark(Mark::request);
    co_return true;
  }

  // The next piece of the request body; an empty piece at the end.
  asio::awaitable<std::pair<BodyEnd, std::string>> read_piece() {
    std::string piece(kBodyPiece, '\0');
    auto& body = parser_->get().body();
    body.data = piece.data();
    body.size = piece.size();
    BodyEnd end = BodyEnd::ok;
    mark(Mark::owe);
    while (!parser_->is_done() && body.size > 0) {
      auto [ec, n] = co_await http::async_read_some(sock_, buf_, *parser_, tuple_awaitable);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        end = ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                      ec != http::error::partial_message && ec != http::error::end_of_stream
                  ? BodyEnd::malformed
                  : BodyEnd::gone;
        break;
      }
      mark(Mark::progress);
    }
    mark(Mark::paid);
    piece.resize(end == BodyEnd::ok ? kBodyPiece - body.size : 0);
    body.data = nullptr;
    body.size = 0;
    co_return std::pair{end, std::move(piece)};
  }

  // True when the rest of the request body has already arrived with its head.
  bool body_is_here() {
    if (parser_->is_done()) return true;
    auto n = parser_->content_length_remaining();
    return !parser_->chunked() && n && *n <= buf_.size();
  }

  asio::awaitable<bool> drain_body() {
    for (;;) {
      auto [end, piece] = co_await read_piece();
      if (end != BodyEnd::ok) co_return false;
      if (piece.empty()) co_return true;
    }
  }

  // Piece by piece, so that a page still reading counts as making progress.
  asio::awaitable<bool> write(std::string_view head, std::span<const char> body = {}) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                           asio::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    bool ok = true;
    mark(Mark::owe);
    while (beast::buffer_bytes(rest) > 0) {
      auto [ec, n] = co_await sock_.async_write_some(rest, tuple_awaitable);
      if (ec) {
        ok = false;
        break;
      }
      rest.consume(n);
      mark(Mark::progress);
    }
    mark(Mark::paid);
    co_return ok;
  }

  // After an answer that ends the connection: what the page still sends is read and dropped
  // for a little while, so that closing does not reset the connection before the page has
  // read the answer.
  asio::awaitable<void> close_after_answer() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    std::size_t dropped = 0;
    char sink[4096];
    mark(Mark::owe);
    while (dropped < kLingerBytes) {
      auto [e, n] = co_await sock_.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (e) break;
      dropped += n;
      mark(Mark::progress);
    }
    mark(Mark::paid);
  }

 private:
  void mark(Mark m) {
    if (slot_) table_->mark(*slot_, m);
  }

  tcp::socket sock_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<ConnectionTable::Slot> slot_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool peer_gone_ = false;
};

struct CancelOnExit {
  std::shared_ptr<UpstreamTransfer>& t;
  ~CancelOnExit() { t->cancel(); }
};

// Once the page has sent its whole request, its connection going away ends the transfer: a
// long poll of a page that is gone would otherwise hold a service connection for good. Bytes
// that arrive instead are the next requests and stay in the buffer for them, up to a bound;
// the watch goes on after them. Runs on the connection's strand until the relay is done.
class Watch {
 public:
  Watch(Connection& c, UpstreamTransfer& transfer, const bool& relay_done,
        std::function<void()> ended)
      : c_(c), transfer_(transfer), relay_done_(relay_done), ended_(std::move(ended)) {}

  void start() {
    if (relay_done_ || c_.buffer().size() >= kWatchedBytes) {
      ended_();
      return;
    }
    c_.socket().async_read_some(c_.buffer().prepare(kFirstRead),
                                [this](error_code ec, std::size_t n) { on_read(ec, n); });
  }

 private:
  void on_read(error_code ec, std::size_t n) {
    try {
      if (!ec) {
        c_.buffer().commit(n);
        if (!relay_done_) {
          start();
          return;
        }
      } else if (!relay_done_) {
        c_.set_peer_gone();
        transfer_.cancel();
      }
    } catch (...) {
      c_.set_peer_gone();
      transfer_.cancel();
    }
    ended_();
  }

  Connection& c_;
  UpstreamTransfer& transfer_;
  const bool& relay_done_;
  std::function<void()> ended_;
};

// Forwards the request in the parser to the service and relays the answer. True when the
// connection can carry another request.
asio::awaitable<bool> forward_request(Connection& c, const ServerState& state) {
  auto& parser = c.parser();
  const auto& req = parser.get();
  bool keep_alive = req.keep_alive();
  bool head_request = req.method() == http::verb::head;
  bool http10 = req.version() < 11;
  std::optional<std::uint64_t> length;
  if (auto n = parser.content_length()) length = *n;
  auto upstream = build_upstream_request(state.service_origin, req, length, parser.chunked());
  bool send_body = upstream.body.present;
  auto transfer = state.client->start(std::move(upstream));
  CancelOnExit guard{transfer};

  bool body_ok = true;
  bool body_malformed = false;
  bool body_done = parser.is_done();
  bool reply_ok = true;
  bool relay_done = false;
  if (!body_done && expects_continue(req) && !co_await c.write(kContinue)) co_return false;
  auto ex = co_await asio::this_coro::executor;

  // The pump and the watch run beside the relay on this strand; the relay waits for both to
  // end before this frame goes. Nothing here throws on the way out.
  asio::steady_timer side_ended(ex, asio::steady_timer::time_point::max());
  int running = 0;
  auto one_ended = [&] {
    if (--running == 0) side_ended.cancel();
  };
  Watch watch(c, *transfer, relay_done, one_ended);

  // The page's body goes to the service piece by piece; a body the service does not take
  // (a GET's) is read and dropped so the connection stays in step.
  auto pump = [&]() -> asio::awaitable<void> {
    while (!parser.is_done()) {
      if (relay_done) {
        // The answer ended while the service still held a piece: the rest is not read.
        body_ok = false;
        co_return;
      }
      auto [end, piece] = co_await c.read_piece();
      if (end != BodyEnd::ok) {
        body_ok = false;
        body_malformed = end == BodyEnd::malformed;
        transfer->cancel();
        co_return;
      }
      if (piece.empty()) break;
      if (send_body && !co_await transfer->send_body(std::move(piece))) send_body = false;
    }
    body_done = true;
    ++running;
    watch.start();
    if (send_body) co_await transfer->end_body();
  };

  auto relay = [&]() -> asio::awaitable<void> {
    auto finish = [&] {
      // The answer is complete; the watch stops, and a page still sending a body the service
      // no longer reads would hold the connection, so its read is abandoned and the
      // connection closes.
      relay_done = true;
      error_code ec;
      if (running > 0) c.socket().cancel(ec);
    };
    auto ev = co_await transfer->next();
    if (ev.kind != UpstreamEvent::Kind::head) {
      if (body_malformed) {
        HeaderList h;
        add_forwarded_guards(h);
        reply_ok = false;
        co_await c.write(format_head(400, "Bad Request", h, Framing::fixed, 0, false));
        finish();
        co_return;
      }
      HeaderList h{{"content-type", "application/json; charset=utf-8"}};
      add_forwarded_guards(h);
      auto head =
          format_head(502, "Bad Gateway", h, Framing::fixed, kUnreachableBody.size(), keep_alive);
      reply_ok = co_await c.write(head, std::span<const char>(kUnreachableBody));
      finish();
      co_return;
    }
    HeaderList headers = relay_response_headers(ev.headers);
    bool valid = ev.status >= 200 && ev.status <= 999;
    for (const auto& [n, v] : headers) valid = valid && valid_header(n, v);
    if (!valid) {
      transfer->cancel();
      HeaderList h;
      add_forwarded_guards(h);
      reply_ok =
          co_await c.write(format_head(502, "Bad Gateway", h, Framing::fixed, 0, keep_alive));
      finish();
      co_return;
    }
    unsigned status = static_cast<unsigned>(ev.status);
    bool no_body = head_request || status == 204 || status == 304;
    std::optional<std::uint64_t> length;
    if (const auto* cl = find_header(headers, "content-length")) {
      std::uint64_t n = 0;
      auto [p, e] = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), n);
      if (e == std::errc{} && p == cl->second.data() + cl->second.size()) length = n;
    }
    Framing framing = Framing::given;
    if (!no_body && !length) framing = http10 ? Framing::until_close : Framing::chunked;
    if (framing == Framing::until_close) keep_alive = false;
    std::string out =
        format_head(status, reason_for(status, ev.reason), headers, framing, 0, keep_alive);
    std::uint64_t sent = 0;
    // Adds one event to what goes out next; true at the end of the answer.
    auto absorb = [&](UpstreamEvent& e) {
      if (e.kind == UpstreamEvent::Kind::data) {
        if (no_body) return false;
        if (framing == Framing::chunked) {
          append_number(out, e.data.size(), 16);
          out.append("\r\n").append(e.data).append("\r\n");
        } else {
          out.append(e.data);
        }
        sent += e.data.size();
        return false;
      }
      if (!e.ok) {
        reply_ok = false;  // cut short: the page sees the connection close
      } else if (framing == Framing::chunked) {
        out.append("0\r\n\r\n");
      } else if (framing == Framing::given && !no_body && length && sent != *length) {
        reply_ok = false;
      }
      return true;
    };
    // Whatever has already arrived goes out in one write with the head, so a small answer
    // takes a single system call.
    bool ended = false;
    for (;;) {
      while (!ended && out.size() < kCoalesce && transfer->try_next(ev)) ended = absorb(ev);
      if (!out.empty()) {
        if (!co_await c.write(out)) {
          reply_ok = false;
          break;
        }
        out.clear();
      }
      if (ended) break;
      ev = co_await transfer->next();
      ended = absorb(ev);
    }
    finish();
  };

  if (!body_done) {
    ++running;
    asio::co_spawn(ex, pump(), [&](std::exception_ptr e) {
      if (e) {
        body_ok = false;
        transfer->cancel();
      }
      one_ended();
    });
  } else {
    ++running;
    watch.start();
  }
  co_await relay();
  if (running > 0) co_await side_ended.async_wait(tuple_awaitable);
  co_return keep_alive&& reply_ok&& body_ok&& body_done && !c.peer_gone();
}

}  // namespace

BoundListener& BoundListener::operator=(BoundListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

framework::Result<BoundListener> bind_local_listener(std::uint16_t port) {
  auto failure = [port](int err) {
    return framework::fail("Cannot start Orvo: port " + std::to_string(port) + " is in use (" +
                           std::strerror(err) + ")");
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  BoundListener listener(fd, port);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failure(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failure(errno);
  if (::listen(fd, 128) != 0) return failure(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failure(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failure(errno);
  listener.release();
  return BoundListener(fd, ntohs(addr.sin_port));
}

framework::Result<std::shared_ptr<HttpClient>> make_local_server_client(asio::any_io_executor ex,
                                                                        ClientSettings settings) {
  return HttpClient::create(std::move(ex), settings);
}

namespace {

// One request whose head is in the connection's parser: routed, answered, its body consumed.
// True when the connection can carry another request.
asio::awaitable<bool> handle_local_request(Connection& c, const ServerState& state) {
  auto& parser = c.parser();
  const auto& req = parser.get();
  bool keep_alive = req.keep_alive();
  auto codings = body_codings(req);
  if (codings != Codings::clear) {
    // With an unknown end nothing after this body can be trusted to be a request; a coding
    // this server cannot undo would reach the service as something else.
    if (codings == Codings::unclear)
      co_await c.write(format_head(400, "Bad Request", {}, Framing::fixed, 0, false));
    else
      co_await c.write(format_head(501, "Not Implemented", {}, Framing::fixed, 0, false));
    co_await c.close_after_answer();
    co_return false;
  }
  auto path = request_path(req.target());
  auto route = route_request(req.method_string(), path);
  bool refused = !host_is_local(req) || (route == Route::forward && !origin_is_local(req));
  if (route == Route::forward && !refused) co_return co_await forward_request(c, state);
  bool read_nothing = refused || route == Route::not_allowed;
  if (!parser.is_done()) {
    if (read_nothing && !c.body_is_here()) {
      // A refused request's body is not waited for, however long it says it is: the answer
      // goes out and the connection ends.
      keep_alive = false;
    } else if (expects_continue(req)) {
      // A client waiting to be told to send its body is not told for an answer that does not
      // read it; the connection ends after the answer instead.
      keep_alive = false;
    } else if (!co_await c.drain_body()) {
      co_return false;
    }
  }
  if (refused) {
    if (!co_await c.write(format_head(403, "Forbidden", {}, Framing::fixed, 0, keep_alive)))
      co_return false;
  } else if (route == Route::not_allowed) {
    if (!co_await c.write(
            format_head(405, "Method Not Allowed", {}, Framing::fixed, 0, keep_alive)))
      co_return false;
  } else {
    auto res = serve_asset(state.assets, path, route == Route::asset_head);
    bool found = res.status == 200;
    auto head = format_head(res.status, reason_for(res.status), res.headers,
                            found ? Framing::given : Framing::fixed, 0, keep_alive);
    if (!co_await c.write(head, res.body)) co_return false;
  }
  if (!keep_alive) co_await c.close_after_answer();
  co_return keep_alive;
}

}  // namespace

namespace {

asio::awaitable<void> serve_connection(tcp::socket stream, std::shared_ptr<const ServerState> state,
                                       std::shared_ptr<ConnectionTable> table,
                                       std::shared_ptr<ConnectionTable::Slot> slot) {
  Connection c(std::move(stream), std::move(table), std::move(slot));
  if (c.closed_early()) co_return;
  while (co_await c.read_head())
    if (!co_await handle_local_request(c, *state)) break;
}

}  // namespace

asio::awaitable<void> serve_local_connection(tcp::socket stream,
                                             std::shared_ptr<const ServerState> state,
                                             std::shared_ptr<ConnectionTable> table) {
  std::shared_ptr<ConnectionTable::Slot> slot;
  if (table) {
    slot = table->join(stream.get_executor());
    if (!slot) co_return;
  }
  co_await serve_connection(std::move(stream), std::move(state), std::move(table), std::move(slot));
}

asio::awaitable<void> run_local_server(std::shared_ptr<const ServerState> state,
                                       BoundListener listener) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.assign(tcp::v4(), listener.fd(), ec);
  if (ec) {
    std::fprintf(stderr, "Orvo: unable to serve on port %u\n", unsigned{listener.port()});
    co_return;
  }
  int listen_fd = listener.release();
  auto table = std::make_shared<ConnectionTable>(ex, state->limits);
  table->start();
  asio::steady_timer pause(ex);
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    // Every connection is close-on-exec from birth: the processes the application starts
    // must not hold a page's connection open.
    int fd = wec ? -1 : ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!wec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // Out of descriptors and the like: give the process a moment instead of spinning. The
      // loop goes on whatever the failure was.
      pause.expires_after(framework::kAcceptRetryPause);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    tcp::socket socket(asio::make_strand(ex));
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Counted at once, so a burst of connections makes room before any of them is served.
    auto slot = table->join(socket.get_executor());
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(std::move(socket), state, table, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace orvo_desktop::server
