#pragma once
// File descriptors as a resource other local processes can run down: the limit the process
// runs with, and which accept failures only mean "none free right now". And sockets that are
// close-on-exec from birth: WebKit starts its web processes, and xdg-open the desktop's
// browser, with every descriptor that lacks the flag, and a child that holds a connection
// keeps its peer from ever seeing it close. Asio opens and accepts without the flag, and
// setting it afterwards races with a child started on another thread in between.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvo_desktop::framework {

// Raises the soft limit on open descriptors to the hard limit. False when the limit cannot be
// read or changed; the process then runs on with what it has.
bool raise_descriptor_limit();

// Failures of accept() that come from a shortage (descriptors, buffers, memory) or from a
// peer that gave up before it was accepted; the listener itself is fine and accepting again
// after a pause works.
bool is_transient_accept_error(const boost::system::error_code& error);

// How long an accept loop waits after a transient failure before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// Sets FD_CLOEXEC on `fd`, a descriptor a library made without it. True when it changed.
bool set_close_on_exec(int fd);

// Sets FD_CLOEXEC on every open descriptor past the standard three that lacks it: the
// ones libraries open without it (the web engine keeps /dev/urandom open, opened on
// threads of its own). Called on the main thread before anything there may start a
// process; whoever hands a descriptor to a child maps it into the child explicitly, which
// clears the flag there. Gives the number of descriptors it changed.
int mark_descriptors_close_on_exec();

// A seed for a non-cryptographic generator, from the kernel with no device file opened
// (std::random_device may open /dev/urandom without close-on-exec).
unsigned random_seed();

// Opens `socket` (closed) for `protocol` with a close-on-exec descriptor.
template <class Socket, class Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    error.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
}

// Accepts one connection on `acceptor` with accept4, so that the new descriptor is
// close-on-exec (and non-blocking) from birth. The acceptor is put in non-blocking mode: a
// readiness that another accept took first must not block the thread.
template <class Acceptor>
boost::asio::awaitable<
    std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
async_accept_cloexec(Acceptor& acceptor) {
  using Socket = typename Acceptor::protocol_type::socket;
  boost::system::error_code error;
  Socket socket(acceptor.get_executor());
  acceptor.native_non_blocking(true, error);
  if (error) co_return std::make_tuple(error, std::move(socket));
  const auto protocol = acceptor.local_endpoint(error).protocol();
  if (error) co_return std::make_tuple(error, std::move(socket));
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      socket.assign(protocol, fd, error);
      if (error) ::close(fd);
      co_return std::make_tuple(error, std::move(socket));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error.assign(errno, boost::system::system_category());
      co_return std::make_tuple(error, std::move(socket));
    }
    auto [waited] = co_await acceptor.async_wait(Acceptor::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return std::make_tuple(waited, std::move(socket));
  }
}

}  // namespace orvo_desktop::framework
