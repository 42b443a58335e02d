/*
 * Sends request bytes over a loopback connection exactly as given and parses what comes back into
 * a Reply. Received bytes collect in one buffer, and the readers for heads, chunks and bodies
 * consume it from the front. Whatever is left over belongs to the next answer, so replies on one
 * connection must be read in the order of their requests. Each blocking receive waits at most 20
 * seconds, after which the parsing readers throw. The caller has to say when an answer belongs to
 * a HEAD request, as the bytes alone do not show it.
 */
#pragma once
// A blocking HTTP/1.1 client over a raw socket, for tests that need exact bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo_desktop::server::testing {

struct Reply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // Holds the content with chunk framing removed.
  std::string body;
  std::string raw_head;

  // Returns the first match. Names are compared by exact case, so pass them as the server writes
  // them.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  // For headers that may repeat, such as set-cookie: the values keep their order, and the list is
  // empty when there are none.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == name) out.push_back(v);
    return out;
  }
  // Header names in order, without the codec's "date".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n != "date") out.push_back(n);
    return out;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the TCP window scale is settled during the handshake. A small
    // buffer lets a test act as a slow reader.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
      // test process.
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Aborts the connection with a reset instead of an orderly close.
  void reset() {
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since have been given to
    // something else.
    fd_ = -1;
  }

  // True when the peer closes the connection (EOF or reset), after whatever it still sends.
  bool closed_by_peer() {
    for (;;) {
      char tmp[4096];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) continue;
      // EAGAIN means that the receive timeout ran out with the connection still open; end of
      // stream and other errors count as closed.
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }

  // Everything the peer still sends until it closes the connection.
  std::string rest() {
    while (read_more()) {
    }
    // Includes bytes buffered by earlier reads and leaves the buffer empty.
    return std::exchange(buf_, std::string{});
  }

  // Waits up to `ms` for readable data or close; false when nothing happened.
  bool readable(int ms) {
    // Bytes already taken from the socket are invisible to poll, so the buffer has to be checked
    // first.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Reads one answer. `head_only` for answers to HEAD.
  Reply read_reply(bool head_only = false, bool keep_body = true) {
    Reply r;
    auto end = fill_until("\r\n\r\n");
    // The extra 4 takes in the blank line that ends the head.
    r.raw_head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::string_view head = r.raw_head;
    auto eol = head.find("\r\n");
    r.status_line = std::string(head.substr(0, eol));
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the code starts at index 9.
    r.status = std::stoi(r.status_line.substr(9, 3));
    head.remove_prefix(eol + 2);
    // When only the closing "\r\n" is left, its two bytes end the loop.
    while (head.size() > 2) {
      eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      auto colon = line.find(':');
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head.remove_prefix(eol + 2);
    }
    // These answers have no body even when they state a content-length; waiting for one would run
    // into the timeout.
    if (head_only || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.header("content-length")) {
      std::size_t n = std::stoull(*cl);
      read_body(r, n, keep_body);
    } else if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        auto e = fill_until("\r\n");
        // Chunk sizes are hexadecimal, so "800" means 2048 bytes. Parsing stops at the first
        // character that is not a hex digit.
        std::size_t n = std::stoull(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        if (n == 0) {
          fill_until("\r\n");
          buf_.erase(0, 2);
          break;
        }
        read_body(r, n, keep_body);
        // The line break after a chunk is not part of its size and must go before the next size is
        // read.
        fill_until("\r\n");
        buf_.erase(0, 2);
      }
    } else {
      // Without a length or chunked framing the body runs until the connection closes. This path
      // neither adds to body_bytes_read nor looks at keep_body.
      for (;;) {
        if (!read_more()) break;
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  Reply request(std::string_view raw, bool head_only = false) {
    send(raw);
    return read_reply(head_only);
  }

  // Running total over the replies read by this client, for bodies with a length or in chunks,
  // including those not kept.
  std::uint64_t body_bytes_read = 0;

 private:
  // End of stream, timeout and error all give false; callers decide whether that is a failure.
  bool read_more() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::size_t fill_until(std::string_view marker) {
    for (;;) {
      // Searches from the start each time, so a marker split across two receives is still found.
      // The marker stays in the buffer for the caller to remove.
      auto p = buf_.find(marker);
      if (p != std::string::npos) return p;
      if (!read_more()) throw std::runtime_error("connection closed before a full answer");
    }
  }
  void read_body(Reply& r, std::size_t n, bool keep) {
    while (buf_.size() < n) {
      // Unwanted bytes are dropped as they arrive, so a huge body does not pile up in memory. With
      // n at 100000 and 60000 bytes buffered, those are counted and cleared and n falls to 40000;
      // if 50000 more arrive, 40000 are consumed and 10000 stay for the next read.
      if (!keep && !buf_.empty()) {
        n -= buf_.size();
        body_bytes_read += buf_.size();
        buf_.clear();
      }
      if (!read_more()) throw std::runtime_error("connection closed inside a body");
    }
    if (keep) r.body.append(buf_, 0, n);
    body_bytes_read += n;
    buf_.erase(0, n);
  }

  int fd_ = -1;
  std::string buf_;
};

// Any extra text must be whole header lines, each ending in "\r\n", because the blank line that
// closes the head is added right after it.
inline std::string get(std::string_view target, std::string_view method = "GET",
                       std::string_view extra = {}) {
  std::string s(method);
  s.append(" ").append(target).append(" HTTP/1.1\r\nhost: localhost:3018\r\n");
  s.append(extra);
  s.append("\r\n");
  return s;
}

}  // namespace orvo_desktop::server::testing
