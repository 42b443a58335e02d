#pragma once
// The running application's half of the launcher: a private Unix socket whose requests are
// handed to the player page over its registered channel, and the page's answers written back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "framework/channel.h"
#include "framework/result.h"
#include "launcher/request.h"

namespace orvo_desktop::launcher {

// Connections handled at once; further clients wait in the listen backlog.
inline constexpr std::size_t kMaxLauncherConnections = 8;

struct LauncherLimits {
  // From the start of the connection until its whole request line has arrived.
  std::chrono::steady_clock::duration request_time = std::chrono::seconds(2);
  // For the page's answer; also what "expiresAt" tells the page.
  std::chrono::milliseconds answer_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration write_time = std::chrono::seconds(2);
};

// What the listener needs to know of the running application. Called on a runtime thread.
class LauncherHost {
 public:
  virtual ~LauncherHost() = default;
  // "floating" when it exists, else "main", else none.
  virtual std::optional<std::string> player_window() = 0;
  // Whether that window's page is at the trusted origin (false once the window is gone).
  virtual bool trusted_origin(const std::string& label) = 0;
  // The "roomId" of the window's last now-playing report.
  virtual std::optional<std::string> room_id(const std::string& label) = 0;
};

// The page's answer keeps its members in the page's order all the way to the client.
using AnswerJson = nlohmann::ordered_json;

using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AnswerJson)>;

// The sending end of a one-shot hand-over to a waiting connection. Dropping it without a
// value closes the hand-over, which the waiting side takes as "the page is gone".
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Never blocks; a value for a waiter that has gone is dropped.
  void send(AnswerJson value) &&;
  bool feeds(const ReplyChannel* channel) const { return channel_.get() == channel; }

 private:
  void close();
  std::shared_ptr<ReplyChannel> channel_;
};

struct PendingLaunch {
  std::string label;  // the window whose page must answer
  ReplySender sender;
};

// Managed application state, one per process. The two maps have their own locks, each held
// only for a lookup, insert or removal, and never both at once.
struct Launcher {
  std::mutex channels_mutex;
  std::map<std::string, std::shared_ptr<framework::Channel>, std::less<>> channels;
  std::mutex pending_mutex;
  std::map<std::uint32_t, PendingLaunch> pending;
  // Each request takes the current value; wraps to 0 after 4294967295.
  std::atomic<std::uint32_t> next_id{0};
  // The socket file this run bound (set by start_launcher_listener), so that the end of the
  // process removes that file and never one a later run bound at the same path.
  std::mutex socket_mutex;
  std::string socket_path;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
};

// Creates the private launcher directory and the socket, and starts the accept loop on
// `executor`. Fails with a text meant to follow "Orvo launcher unavailable: ". The `launcher`
// state should be registered before this is called, so that the commands work even when it
// fails.
framework::Result<void> start_launcher_listener(boost::asio::any_io_executor executor,
                                                std::shared_ptr<Launcher> launcher,
                                                std::shared_ptr<LauncherHost> host,
                                                LauncherLimits limits = {});

// The accept loop over a bound, listening, non-blocking socket it takes over.
boost::asio::awaitable<void> launcher_accept_loop(std::shared_ptr<Launcher> launcher,
                                                  std::shared_ptr<LauncherHost> host,
                                                  LauncherLimits limits, int listener_fd);

// Reads one request line and parses its words; a failure carries the text to answer with.
// Has no time limit of its own.
boost::asio::awaitable<framework::Result<LauncherRequest>> read_launcher_request(
    boost::asio::local::stream_protocol::socket& stream);

// Command body of `launcher_connect` (after the router's origin gate): the calling window's
// page registers its channel, replacing one registered earlier under that label. Null.
framework::CommandResult launcher_connect(std::string_view window_label, Launcher& launcher,
                                          framework::Channel channel);

// Command body of `launcher_reply`: answers request `id` when it waits for this window;
// a late or stray answer changes nothing. Null in both cases.
framework::CommandResult launcher_reply(std::string_view window_label, Launcher& launcher,
                                        std::uint32_t id, AnswerJson reply);

// Removes the socket file this run bound, when it is still that socket; for the end of the
// process, so that no dead socket stays behind.
void remove_launcher_socket(Launcher& launcher);

// For the window-event handler when a window (other than "tray") is destroyed: forgets its
// channel and answers its waiting requests at once.
void drop_launcher_window(Launcher& launcher, std::string_view label);

}  // namespace orvo_desktop::launcher
