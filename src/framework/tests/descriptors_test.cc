// Sockets and descriptors that no child process inherits: each is close-on-exec as soon as
// it exists.
#include "framework/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/temp_dir.h"

namespace orvo_desktop::framework {
namespace {

namespace asio = boost::asio;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs one accept on `io` until it has finished; `before` runs once the accept waits.
template <class Acceptor, class Before>
auto accept_one(asio::io_context& io, Acceptor& acceptor, Before before) {
  std::optional<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
      out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await async_accept_cloexec(acceptor)); },
      asio::detached);
  io.poll();
  auto kept = before(out.has_value());
  io.run();
  return std::make_pair(std::move(*out), std::move(kept));
}

// Accepts one connection made by `connect`: the accepted socket is close-on-exec and reads
// what the peer sent.
template <class Acceptor, class Connect>
void expect_accepted_close_on_exec(asio::io_context& io, Acceptor& acceptor, Connect connect) {
  // The connection comes while the accept waits for one.
  auto [accepted, client] = accept_one(io, acceptor, [&](bool done_early) {
    EXPECT_FALSE(done_early) << "accepted with nobody connecting";
    return connect();
  });
  auto& [error, socket] = accepted;
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(socket.is_open());
  EXPECT_TRUE(close_on_exec(socket.native_handle()));
  // Still an ordinary socket for Asio: what the peer sent arrives.
  const char text[] = "hello";
  asio::write(client, asio::buffer(text, 5));
  char got[5] = {};
  asio::read(socket, asio::buffer(got));
  EXPECT_EQ(std::string(got, 5), "hello");
}

TEST(CloseOnExec, AcceptedTcpAndLocalConnectionsCarryTheFlag) {
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto at = acceptor.local_endpoint();
    expect_accepted_close_on_exec(io, acceptor, [&] {
      asio::ip::tcp::socket client(io);
      client.connect(at);
      return client;
    });
  }
  {
    testing::TempDir dir;
    const std::string path = (dir.path() / "s.sock").string();
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor(io,
                                                    asio::local::stream_protocol::endpoint(path));
    expect_accepted_close_on_exec(io, acceptor, [&] {
      asio::local::stream_protocol::socket client(io);
      client.connect(asio::local::stream_protocol::endpoint(path));
      return client;
    });
  }
}

TEST(CloseOnExec, AnAcceptOnAClosedAcceptorFails) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  auto [accepted, unused] = accept_one(io, acceptor, [](bool) { return 0; });
  auto& [error, socket] = accepted;
  EXPECT_TRUE(error);
  EXPECT_FALSE(socket.is_open());
}

TEST(CloseOnExec, OpenedSocketsCarryTheFlag) {
  asio::io_context io;
  boost::system::error_code error;
  asio::ip::udp::socket v4(io);
  open_cloexec(v4, asio::ip::udp::v4(), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(close_on_exec(v4.native_handle()));
  asio::ip::tcp::socket tcp(io);
  open_cloexec(tcp, asio::ip::tcp::v4(), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(close_on_exec(tcp.native_handle()));
  // An open socket is not opened again.
  open_cloexec(tcp, asio::ip::tcp::v4(), error);
  EXPECT_TRUE(error);
  EXPECT_TRUE(tcp.is_open());
}

TEST(CloseOnExec, MarkingSetsTheFlagOnWhatALibraryLeftWithoutIt) {
  const int bare = ::open("/dev/null", O_RDONLY);
  const int flagged = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bare, 0);
  ASSERT_FALSE(close_on_exec(bare));
  EXPECT_GE(mark_descriptors_close_on_exec(), 1);
  EXPECT_TRUE(close_on_exec(bare));
  EXPECT_TRUE(close_on_exec(flagged));
  // The standard streams are left as they are.
  const int before = ::fcntl(0, F_GETFD);
  EXPECT_EQ(mark_descriptors_close_on_exec(), 0);
  EXPECT_EQ(::fcntl(0, F_GETFD), before);
  ::close(bare);
  ::close(flagged);
}

}  // namespace
}  // namespace orvo_desktop::framework
