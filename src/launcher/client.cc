#include "launcher/client.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvo_desktop::launcher {

using framework::fail;
using framework::Json;
using framework::Result;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  // A zero time-out means "wait for ever" to the kernel; never let a tiny limit become that.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// 0, or the errno of the failed write.
int write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that has gone must give an error, not kill the client.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads until the peer closes or `limit` bytes have arrived.
bool read_until_closed(int fd, std::size_t limit, std::string& out) {
  out.clear();
  std::string chunk(std::min<std::size_t>(limit, 16384), '\0');
  while (out.size() < limit) {
    std::size_t want = std::min(chunk.size(), limit - out.size());
    ssize_t n = ::recv(fd, chunk.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The application closed without reading all we sent (it refused an over-long line);
      // its answer has arrived all the same.
      if (errno == ECONNRESET) break;
      return false;
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return true;
}

AnswerJson failure_answer(std::string_view text) {
  return AnswerJson{{"error", std::string(text)}};
}

}  // namespace

Result<AnswerJson> send_launcher_request(const Result<LauncherRequest>& parsed,
                                         const std::vector<std::string>& args,
                                         const ClientLimits& limits) {
  if (!parsed) return fail(parsed.error());
  const auto no_response = [] { return fail(std::string(kNoResponse)); };

  auto path = launcher_socket_path();
  if (!path) return no_response();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.value().size() >= sizeof(address.sun_path)) return no_response();
  std::memcpy(address.sun_path, path.value().data(), path.value().size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return no_response();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return fail(std::string(kOpenOrvoFirst));
    return no_response();
  }

  const timeval write_tv = to_timeval(limits.write_timeout);
  const timeval read_tv = to_timeval(limits.read_timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof(write_tv)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof(read_tv)) != 0) {
    return no_response();
  }

  // Words that are not UTF-8 cannot travel in JSON as they are; they are sent with
  // replacement characters, and the application judges what arrives.
  // A peer that stops reading and closes has refused the line; its answer may be waiting.
  const int write_error = write_all(fd.get(), compact_json(Json(args)) + "\n");
  if (write_error != 0 && write_error != EPIPE && write_error != ECONNRESET) return no_response();

  std::string answer;
  if (!read_until_closed(fd.get(), limits.read_limit, answer)) return no_response();

  AnswerJson value = AnswerJson::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || nested_deeper_than(value, kMaxAnswerDepth)) return no_response();
  return value;
}

AnswerJson launcher_output(const Result<AnswerJson>& result) {
  if (result) return result.value();
  return failure_answer(result.error());
}

int run_launcher_cli(std::vector<std::string> args, std::FILE* out, const ClientLimits& limits) {
  AnswerJson value;
  try {
    value = launcher_output(send_launcher_request(parse_launcher_args(args), args, limits));
  } catch (...) {
    // Out of memory and the like: still one line and a failure status.
    value = failure_answer(kNoResponse);
  }
  const std::string line = compact_json(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return is_failure(value) ? 1 : 0;
}

int run_launcher_cli(std::vector<std::string> args) {
  return run_launcher_cli(std::move(args), stdout, ClientLimits{});
}

}  // namespace orvo_desktop::launcher
