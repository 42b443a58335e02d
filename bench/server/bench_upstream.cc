// A fast HTTPS stand-in for the service, for the forwarding benchmark: keep-alive HTTP/1.1 over
// TLS, every request answered at once with the same small JSON body, on as many threads as
// asked. The Python fake service is too slow to show what forwarding itself costs. GET
// /connections answers the number of connections taken so far.
//   orvo_server_bench_upstream <port> <cert.pem> <key.pem> [threads]
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

const std::string kBody = R"({"ok":true,"service":"bench"})";
std::atomic<unsigned long> accepted{0};  // TLS connections taken, answered at /connections

asio::awaitable<void> serve(beast::ssl_stream<beast::tcp_stream> stream) {
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (hec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
    if (rec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = req.target() == "/connections" ? std::to_string(accepted.load()) : kBody;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) continue;
    ++accepted;
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(beast::ssl_stream<beast::tcp_stream>(std::move(socket), tls)),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> [threads]\n", argv[0]);
    return 2;
  }
  int threads = argc > 4 ? std::stoi(argv[4]) : 2;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(argv[2]);
  tls.use_private_key_file(argv[3], asio::ssl::context::pem);
  asio::io_context io(threads);
  tcp::acceptor acceptor(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  asio::co_spawn(io, accept_all(acceptor, tls), asio::detached);
  std::printf("READY\n");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
