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
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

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

class Connection {
 public:
  explicit Connection(tcp::socket s) : sock_(std::move(s)) {}

  tcp::socket& socket() { return sock_; }
  http::request_parser<http::buffer_body>& parser() { return *parser_; }

  asio::awaitable<bool> read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(sock_, buf_, *parser_, tuple_awaitable);
    co_return !ec;
  }

  // The next piece of the request body; an empty piece at the end. False on a broken body.
  asio::awaitable<std::pair<bool, std::string>> read_piece() {
    std::string piece;
    while (!parser_->is_done()) {
      piece.resize(kBodyPiece);
      auto& body = parser_->get().body();
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await http::async_read(sock_, buf_, *parser_, tuple_awaitable);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::pair{false, std::string{}};
      piece.resize(kBodyPiece - body.size);
      if (!piece.empty()) co_return std::pair{true, std::move(piece)};
    }
    co_return std::pair{true, std::string{}};
  }

  asio::awaitable<bool> drain_body() {
    for (;;) {
      auto [ok, piece] = co_await read_piece();
      if (!ok) co_return false;
      if (piece.empty()) co_return true;
    }
  }

  asio::awaitable<bool> write(std::string_view head, std::span<const char> body = {}) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                           asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(sock_, bufs, tuple_awaitable);
    co_return !ec;
  }

 private:
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
};

struct CancelOnExit {
  std::shared_ptr<UpstreamTransfer>& t;
  ~CancelOnExit() { t->cancel(); }
};

// Forwards the request in the parser to the service and relays the answer. True when the
// connection can carry another request.
asio::awaitable<bool> forward_request(Connection& c, const ServerState& state) {
  using namespace asio::experimental::awaitable_operators;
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
  bool body_done = parser.is_done();
  bool reply_ok = true;

  // The page's body goes to the service piece by piece; a body the service does not take
  // (a GET's, or after the answer ended) is read and dropped so the connection stays in step.
  auto pump = [&]() -> asio::awaitable<void> {
    while (!parser.is_done()) {
      auto [ok, piece] = co_await c.read_piece();
      if (!ok) {
        body_ok = false;
        transfer->cancel();
        co_return;
      }
      if (piece.empty()) break;
      if (send_body && !co_await transfer->send_body(std::move(piece))) send_body = false;
    }
    body_done = true;
    if (send_body) co_await transfer->end_body();
  };

  auto relay = [&]() -> asio::awaitable<void> {
    auto finish = [&] {
      // The answer is complete; a page still sending a body the service no longer reads
      // would hold the connection, so its read is abandoned and the connection closes.
      if (!body_done) {
        error_code ec;
        c.socket().cancel(ec);
      }
    };
    auto ev = co_await transfer->next();
    if (ev.kind != UpstreamEvent::Kind::head) {
      HeaderList h{{"content-type", "application/json; charset=utf-8"}};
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
      reply_ok =
          co_await c.write(format_head(502, "Bad Gateway", {}, Framing::fixed, 0, keep_alive));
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

  if (parser.is_done())
    co_await relay();
  else
    co_await (pump() && relay());
  co_return keep_alive&& reply_ok&& body_ok&& body_done;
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
  auto path = request_path(req.target());
  auto route = route_request(req.method_string(), path);
  if (route == Route::forward) co_return co_await forward_request(c, state);
  if (!parser.is_done() && !co_await c.drain_body()) co_return false;
  if (route == Route::not_allowed) {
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
  if (!keep_alive) {
    error_code ec;
    c.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  co_return keep_alive;
}

}  // namespace

asio::awaitable<void> serve_local_connection(tcp::socket stream,
                                             std::shared_ptr<const ServerState> state) {
  Connection c(std::move(stream));
  while (co_await c.read_head())
    if (!co_await handle_local_request(c, *state)) break;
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
  listener.release();
  asio::steady_timer pause(ex);
  for (;;) {
    tcp::socket socket(asio::make_strand(ex));
    auto [aec] = co_await acceptor.async_accept(socket, tuple_awaitable);
    if (aec) {
      // Out of descriptors and the like: give the process a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Like the listener, a connection must not leak into processes the application starts.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_local_connection(std::move(socket), state), asio::detached);
  }
}

}  // namespace orvo_desktop::server
