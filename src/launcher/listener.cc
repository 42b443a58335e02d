/*
 * Accepts launcher clients on a Unix socket, hands valid requests to the player page and writes
 * the answer back as one JSON line. start_launcher_listener prepares the socket and spawns the
 * accept loop, which runs one coroutine per connection: read the words, store a PendingLaunch
 * under a fresh id, send the message over the window's channel, then wait for a reply or the time
 * limit. launcher_reply and drop_launcher_window end that wait from outside, by sending through
 * the stored ReplySender or by dropping it. No lock is held across a co_await.
 */
#include "launcher/listener.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "framework/descriptors.h"

namespace orvo_desktop::launcher {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using framework::fail;
using framework::Json;
using framework::Result;

// --- one-shot hand-over ---

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  // Moving onto itself would close the channel it should keep. For another object, the waiter on
  // the old channel is told first, then the new channel is taken over.
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (channel_) channel_->close();
  channel_.reset();
}

void ReplySender::send(AnswerJson value) && {
  if (!channel_) return;
  // Room for exactly one value, so this never waits; a closed or full channel drops it.
  (void)channel_->try_send(boost::system::error_code{}, std::move(value));
  // With the pointer gone, the destructor has nothing left to close and a second send returns at
  // once.
  channel_.reset();
}

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// --- connection permits ---

class PermitPool {
 public:
  // A token in the channel is a free permit, so the channel starts full: with 8 permits, the ninth
  // acquire waits until a release puts a token back.
  PermitPool(asio::any_io_executor executor, std::size_t permits) : tokens_(executor, permits) {
    for (std::size_t i = 0; i < permits; ++i) (void)tokens_.try_send(boost::system::error_code{});
  }
  awaitable<void> acquire() { co_await tokens_.async_receive(use_awaitable); }
  void release() { (void)tokens_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

// Travels with a connection task and gives its permit back when the task ends.
class Permit {
 public:
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  // A moved-from shared_ptr is null, so once the permit has moved into a connection's coroutine,
  // the accept loop's object gives nothing back.
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit() {
    if (pool_) pool_->release();
  }

 private:
  std::shared_ptr<PermitPool> pool_;
};

// --- request line ---

// Accepts exactly a JSON array of strings, without building anything else first, so a
// hostile line (deep nesting, other types) costs nothing beyond its scan.
class WordsReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> words;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& val) override {
    // A bare "status" arrives at depth 0 and is refused; only strings directly inside the array
    // count.
    if (depth_ != 1) return false;
    words.push_back(std::move(val));
    return true;
  }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    // In ["a",["b"]] the second bracket arrives with depth_ at 1 and is refused; returning false
    // ends the parse.
    if (depth_ != 0 || started_) return false;
    started_ = true;
    depth_ = 1;
    return true;
  }
  bool end_array() override {
    depth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool started_ = false;
};

// The "\n" that ends the line is JSON whitespace and passes the strict check, while a second value
// after the array fails it. An empty array gives an empty list, which parse_launcher_args answers
// with the usage text.
std::optional<std::vector<std::string>> read_words(const std::string& line) {
  WordsReader reader;
  if (!Json::sax_parse(line, &reader, Json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return std::move(reader.words);
}

// --- answer ---

std::string answer_line(const Result<AnswerJson>& answer) {
  const auto too_many = [] { return compact_json(failure_object(kTooManyResults)); };
  // No room answers with this much nesting, and writing it out would recurse past a thread's
  // stack; it is refused before any text is made.
  if (answer && nested_deeper_than(answer.value(), kMaxAnswerDepth)) return too_many() + "\n";
  std::string text =
      answer ? compact_json(answer.value()) : compact_json(failure_object(answer.error()));
  // The limit leaves out the "\n": 131071 bytes of text and that one byte make the 131072 the
  // client reads at most. A longer answer is replaced whole, because a cut one would no longer be
  // JSON.
  if (text.size() > kMaxAnswerTextBytes) text = too_many();
  text.push_back('\n');
  return text;
}

std::uint64_t expires_at(std::chrono::milliseconds wait) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge unsigned number. Otherwise, a clock at 1000 ms and a
  // wait of 15000 ms give 16000.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch + wait).count());
}

// The references are used across co_await, so the caller must keep their objects alive until this
// ends; handle_launcher_connection does so by awaiting it directly. No window, an untrusted page,
// no room and no registered channel all give the same answer, before anything is added to
// `pending`.
awaitable<Result<AnswerJson>> relay_to_page(const LauncherRequest& request, Launcher& launcher,
                                            LauncherHost& host, const LauncherLimits& limits) {
  const auto join_first = [] { return fail(std::string(kJoinRoomFirst)); };

  const std::optional<std::string> label = host.player_window();
  if (!label) co_return join_first();
  if (!host.trusted_origin(*label)) co_return join_first();
  const std::optional<std::string> room = host.room_id(*label);
  if (!room) co_return join_first();

  std::shared_ptr<framework::Channel> channel;
  {
    std::lock_guard lock(launcher.channels_mutex);
    if (auto it = launcher.channels.find(*label); it != launcher.channels.end()) {
      // The copied pointer keeps the channel alive after the lock is released, even when
      // launcher_connect or drop_launcher_window takes it out of the map meanwhile.
      channel = it->second;
    }
  }
  if (!channel) co_return join_first();

  const std::uint32_t id = launcher.next_id.fetch_add(1);
  auto executor = co_await asio::this_coro::executor;
  // Room for one value lets the page answer before the async_receive below has started; the value
  // then waits in the buffer.
  auto reply = std::make_shared<ReplyChannel>(executor, 1);
  {
    std::optional<PendingLaunch> replaced;
    {
      std::lock_guard lock(launcher.pending_mutex);
      if (auto it = launcher.pending.find(id); it != launcher.pending.end()) {
        replaced.emplace(std::move(it->second));
        launcher.pending.erase(it);
      }
      // The entry must stand before the message goes out, or a quick launcher_reply would find no
      // such id and the answer would be lost.
      launcher.pending.emplace(id, PendingLaunch{*label, ReplySender(reply)});
    }
  }  // an older request under the same id hears "page gone" once the lock is released

  const LauncherMessage message{id, *room, expires_at(limits.answer_wait), request};
  // This answer stands when the send fails or when the reply channel closes without a value.
  Result<AnswerJson> answer = join_first();
  if (channel->send_json_text(
          launcher_message_json(message).dump(-1, ' ', false, Json::error_handler_t::replace))) {
    asio::steady_timer timer(executor, limits.answer_wait);
    // The || ends with the first branch that completes without an exception. as_tuple makes a
    // closed channel an ordinary result, so a destroyed window ends the wait at once instead of
    // leaving it to the timer.
    auto outcome = co_await (reply->async_receive(as_tuple(use_awaitable)) ||
                             timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 0) {
      auto& [error, value] = std::get<0>(outcome);
      if (!error) answer = std::move(value);
    } else {
      answer = fail(std::string(kNoResponse));
    }
  }

  // Declared outside the locked block so that the sender is destroyed after the lock is released.
  // After a timeout, this removal makes a late launcher_reply find nothing; after an answer,
  // launcher_reply has already removed the entry.
  std::optional<PendingLaunch> finished;
  {
    std::lock_guard lock(launcher.pending_mutex);
    // Only this request's own entry: after the id wraps, a newer request may hold the id.
    if (auto it = launcher.pending.find(id);
        it != launcher.pending.end() && it->second.sender.feeds(reply.get())) {
      finished.emplace(std::move(it->second));
      launcher.pending.erase(it);
    }
  }
  co_return answer;
}

// The task is detached, so it takes its arguments by value and keeps them alive itself. The permit
// stays in the coroutine frame and goes back to the pool however the connection ends.
awaitable<void> handle_launcher_connection(stream_protocol::socket stream,
                                           std::shared_ptr<Launcher> launcher,
                                           std::shared_ptr<LauncherHost> host,
                                           LauncherLimits limits, Permit permit) {
  (void)permit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limits.request_time);
  auto read =
      co_await (read_launcher_request(stream) || deadline.async_wait(as_tuple(use_awaitable)));
  // The deadline came first, so the client sees a closed socket and no answer line. The || has
  // cancelled the read and waited for it to finish, so nothing uses the stream any more.
  if (read.index() == 1) {
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return;
  }
  Result<LauncherRequest>& request = std::get<0>(read);

  Result<AnswerJson> answer = fail(std::string(kInvalidRequest));
  if (request) {
    answer = co_await relay_to_page(request.value(), *launcher, *host, limits);
  } else {
    answer = fail(request.error());
  }

  // A named string, because the asynchronous write only refers to these bytes and they must last
  // until it ends.
  const std::string line = answer_line(answer);
  asio::steady_timer write_deadline(executor, limits.write_time);
  (void)co_await (asio::async_write(stream, asio::buffer(line), as_tuple(use_awaitable)) ||
                  write_deadline.async_wait(as_tuple(use_awaitable)));
  boost::system::error_code ignored;
  stream.close(ignored);
}

Result<void> make_private_directory(const std::string& dir) {
  // Every missing directory on the way, each new one 0700; existing ones stay as they are.
  std::string prefix;
  std::size_t pos = 0;
  // For "/a/b" the passes make "/a" and then "/a/b"; a prefix that ends in a slash, as from a
  // doubled one, is skipped.
  while (pos < dir.size()) {
    std::size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
    // EEXIST also covers a plain file in the way; then the next mkdir below it fails, or the
    // directory test at the end does.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link as the last component fails the directory
  // test. The mask keeps the file type and the group and other bits: a directory with mode 0700
  // gives 0x4000 and passes, one with 0750 gives 0x4028 and fails.
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_text(errno));
  // A real directory with no permission for group or others, and ours: a directory another
  // user owns would let that user reach the socket whatever its mode bits say.
  if ((st.st_mode & 0xF03F) != 0x4000 || st.st_uid != ::geteuid()) {
    return fail("Launcher directory must be private");
  }
  return {};
}

}  // namespace

awaitable<Result<LauncherRequest>> read_launcher_request(stream_protocol::socket& stream) {
  const auto invalid = [] { return fail(std::string(kInvalidRequest)); };
  std::string line;
  std::vector<char> buffer(kMaxRequestLineBytes);
  // One byte past the limit is enough to know a line is too long.
  while (line.size() <= kMaxRequestLineBytes && line.find('\n') == std::string::npos) {
    // The loop condition holds the size at 8192 or less, so at least one byte is asked for. After
    // 8192 bytes without a "\n" one more is read, and the resulting 8193 bytes are refused below.
    const std::size_t want = std::min(buffer.size(), kMaxRequestLineBytes + 1 - line.size());
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), want), as_tuple(use_awaitable));
    if (error) {
      if (n > 0) line.append(buffer.data(), n);
      // End of stream leaves the decision to the checks below: without a final "\n" even complete
      // JSON is refused.
      if (error == asio::error::eof) break;
      co_return invalid();
    }
    line.append(buffer.data(), n);
  }
  // The request is the line up to its "\n"; whatever came after it in the same read is not
  // part of it.
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  if (line.empty() || line.size() > kMaxRequestLineBytes || line.back() != '\n') {
    co_return invalid();
  }
  auto words = read_words(line);
  if (!words) co_return invalid();
  co_return parse_launcher_args(*words);
}

awaitable<void> launcher_accept_loop(std::shared_ptr<Launcher> launcher,
                                     std::shared_ptr<LauncherHost> host, LauncherLimits limits,
                                     int listener_fd) {
  auto executor = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  // On success the acceptor owns the descriptor and closes it when the loop ends; on failure it is
  // still ours to close.
  acceptor.assign(stream_protocol(), listener_fd, error);
  if (error) {
    ::close(listener_fd);
    co_return;
  }
  auto pool = std::make_shared<PermitPool>(executor, kMaxLauncherConnections);
  asio::steady_timer retry(executor);
  for (;;) {
    // The permit comes first: with every permit out, new clients wait in the backlog.
    co_await pool->acquire();
    // A failed accept gives this permit back at the end of the pass, after the pause; a started
    // connection takes it along.
    Permit permit(pool);
    auto [accept_error, stream] = co_await framework::async_accept_cloexec(acceptor);
    if (accept_error) {
      // Out of descriptors or memory is a state of the whole process, often caused by another
      // local program; the socket is fine, so the loop waits a moment and accepts again.
      if (!framework::is_transient_accept_error(accept_error)) co_return;
      retry.expires_after(framework::kAcceptRetryPause);
      co_await retry.async_wait(as_tuple(use_awaitable));
      continue;
    }
    asio::co_spawn(
        executor,
        handle_launcher_connection(std::move(stream), launcher, host, limits, std::move(permit)),
        asio::detached);
  }
}

// The directory is checked before a socket is made in it, and the socket listens before the loop
// starts. Failures up to that point come back as text; the loop is detached, so its later end is
// not reported.
Result<void> start_launcher_listener(asio::any_io_executor executor,
                                     std::shared_ptr<Launcher> launcher,
                                     std::shared_ptr<LauncherHost> host, LauncherLimits limits) {
  auto path = launcher_socket_path();
  if (!path) return fail(path.error());
  const std::string& socket_path = path.value();
  const std::size_t slash = socket_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail("Invalid launcher directory");
  if (auto made = make_private_directory(socket_path.substr(0, slash)); !made) return made;

  // A socket left by an earlier run goes; anything else at the path is not ours to remove.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      ::unlink(socket_path.c_str()) != 0) {
    return fail(system_text(errno));
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs a zero byte after it, which the zeroed struct supplies: with the 108 bytes of
  // sun_path on Linux, 107 is the longest that passes.
  if (socket_path.size() >= sizeof(address.sun_path)) return fail(system_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  // errno is passed by value, so ::close cannot overwrite the error being reported.
  const auto close_with = [fd](int error) {
    ::close(fd);
    return fail(system_text(error));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, -1) != 0) {
    return close_with(errno);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_with(errno);
  // Device and inode identify this very file, which the path alone does not. If lstat fails, the
  // stored path stays empty and remove_launcher_socket does nothing.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    std::lock_guard lock(launcher->socket_mutex);
    launcher->socket_path = socket_path;
    launcher->socket_device = st.st_dev;
    launcher->socket_inode = st.st_ino;
  }

  asio::co_spawn(executor, launcher_accept_loop(std::move(launcher), std::move(host), limits, fd),
                 asio::detached);
  return {};
}

// Requests already waiting under this label stay in `pending`, so the newly registered page can
// still answer them by id.
framework::CommandResult launcher_connect(std::string_view window_label, Launcher& launcher,
                                          framework::Channel channel) {
  auto fresh = std::make_shared<framework::Channel>(std::move(channel));
  std::shared_ptr<framework::Channel> replaced;
  {
    std::lock_guard lock(launcher.channels_mutex);
    auto& slot = launcher.channels[std::string(window_label)];
    // A first registration swaps out a null pointer. A relay still using the old channel holds its
    // own copy, and the channel then ends with that copy.
    replaced = std::exchange(slot, std::move(fresh));
  }
  // The old channel ends (its end marker goes to the page) outside the lock.
  replaced.reset();
  return Json(nullptr);
}

framework::CommandResult launcher_reply(std::string_view window_label, Launcher& launcher,
                                        std::uint32_t id, AnswerJson reply) {
  std::lock_guard lock(launcher.pending_mutex);
  // The label must match too, so one window cannot answer a request sent to another. The entry is
  // erased before the value is sent, so a repeated reply finds nothing.
  if (auto it = launcher.pending.find(id);
      it != launcher.pending.end() && it->second.label == window_label) {
    ReplySender sender = std::move(it->second.sender);
    launcher.pending.erase(it);
    std::move(sender).send(std::move(reply));
  }
  return Json(nullptr);
}

void remove_launcher_socket(Launcher& launcher) {
  std::lock_guard lock(launcher.socket_mutex);
  if (launcher.socket_path.empty()) return;
  struct stat st {};
  if (::lstat(launcher.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == launcher.socket_device && st.st_ino == launcher.socket_inode) {
    ::unlink(launcher.socket_path.c_str());
  }
  // The empty path makes a second call return at once.
  launcher.socket_path.clear();
}

void drop_launcher_window(Launcher& launcher, std::string_view label) {
  std::shared_ptr<framework::Channel> channel;
  {
    std::lock_guard lock(launcher.channels_mutex);
    if (auto it = launcher.channels.find(label); it != launcher.channels.end()) {
      channel = std::move(it->second);
      launcher.channels.erase(it);
    }
  }
  // The channel goes before the waiting requests, so a request that looks it up from now on is
  // answered with kJoinRoomFirst without waiting.
  channel.reset();

  std::vector<PendingLaunch> dropped;
  {
    std::lock_guard lock(launcher.pending_mutex);
    // The map is ordered by id, so finding one window's requests takes a pass over all entries.
    for (auto it = launcher.pending.begin(); it != launcher.pending.end();) {
      if (it->second.label == label) {
        dropped.push_back(std::move(it->second));
        it = launcher.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropping the senders tells each waiting connection at once that the page is gone.
  dropped.clear();
}

}  // namespace orvo_desktop::launcher
