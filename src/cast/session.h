#pragma once
// One Cast session over TLS: connect, launch the Orvo receiver application, relay texts
// both ways on the Orvo namespace, keep the heartbeat, and end with one closed event.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "cast/queue.h"
#include "framework/channel.h"

namespace orvo_desktop::cast {

inline constexpr std::string_view kReceiverId = "receiver-0";
inline constexpr std::string_view kOrvoAppId = "7C3E90B1";
inline constexpr std::string_view kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kOrvoNamespace = "urn:x-cast:com.haldz.cast";
inline constexpr std::size_t kCommandQueueCapacity = 16;

// Every time limit of the Cast client. Production uses the defaults; tests shorten them.
struct CastTimings {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds heartbeat{5000};
  std::chrono::milliseconds silence{20000};  // longer than this without a frame ends it
  std::chrono::milliseconds write{20000};
  std::chrono::milliseconds shutdown{20000};
  std::chrono::milliseconds start_wait{20000};
};

using CommandQueue = BoundedQueue<std::string>;
using CommandSender = QueueSender<std::string>;

// The current session: the sending end of its command queue and its id.
struct SessionSlot {
  std::mutex mutex;
  std::optional<std::pair<CommandSender, std::uint64_t>> entry;
};

// The answer a waiting cast_connect gets from its session.
struct StartAnswer {
  enum class Kind { Started, Failed, Dropped } kind;
  std::string text;  // the receiver's session id, or the failure text
};
using StartChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, StartAnswer)>;

// The sending half of the one-shot start reply. Destroyed unanswered, it answers Dropped.
class PendingStart {
 public:
  explicit PendingStart(std::shared_ptr<StartChannel> ch) : ch_(std::move(ch)) {}
  PendingStart(PendingStart&&) noexcept = default;
  PendingStart& operator=(PendingStart&&) noexcept = default;
  ~PendingStart() { answer(StartAnswer::Kind::Dropped, {}); }
  void succeed(std::string session_id) {
    answer(StartAnswer::Kind::Started, std::move(session_id));
  }
  void fail(std::string text) { answer(StartAnswer::Kind::Failed, std::move(text)); }

 private:
  void answer(StartAnswer::Kind kind, std::string text) {
    if (!ch_) return;
    ch_->try_send(boost::system::error_code{}, StartAnswer{kind, std::move(text)});
    ch_.reset();
  }
  std::shared_ptr<StartChannel> ch_;
};

// Answers a still pending start with the text as a failure; returns the text either way.
std::string fail_pending_start(std::optional<PendingStart>& start, std::string text);

// The TLS server-certificate check of a Cast session. Receivers present chains that no
// public authority signs, so the chain itself is accepted as presented; the TLS library
// still verifies the handshake signatures (TLS 1.2 and 1.3) against the presented key.
class CastDeviceCertificate {
 public:
  explicit CastDeviceCertificate(std::string provider_debug_text)
      : provider_(std::move(provider_debug_text)) {}
  bool operator()(bool preverified, boost::asio::ssl::verify_context& ctx) const;
  std::string debug_text() const { return "CastDeviceCertificate(" + provider_ + ")"; }

 private:
  std::string provider_;
};

// The process-wide TLS provider. Start-up installs it; sessions refuse to run without it.
bool install_default_tls_provider();
bool default_tls_provider_available();
std::string default_tls_provider_debug_text();

struct CastSessionStart {
  boost::asio::ip::tcp::endpoint device;
  std::shared_ptr<CommandQueue> commands;  // this session receives from it
  PendingStart start;
  framework::Channel on_event;
  std::shared_ptr<SessionSlot> slot;
  std::uint64_t id;
  CastTimings timings;
};

boost::asio::awaitable<void> run_cast_session(CastSessionStart s);

}  // namespace orvo_desktop::cast
