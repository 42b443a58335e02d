/*
 * Runs one connection to a Cast device from TCP connect to close: connect, TLS handshake, launch
 * of the app, then a loop that serves incoming frames, commands and heartbeat ticks. A reader task
 * and a ticker task feed small queues, and these, like the command queue, signal one wake channel
 * on which the loop sleeps. Each handler returns nothing to continue or a text that ends the
 * session, and that text travels up to the single cleanup step, which reports it as the reason.
 * The app's transport id, learned from a status message, decides whether commands can be
 * delivered.
 */
#include "cast/session.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cast/framing.h"
#include "framework/descriptors.h"

namespace orvo_desktop::cast {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers the waiting start request at most once, since it is emptied here, and hands the text
// back so a caller can use it directly as the session's end reason. Once the start has been
// answered, only the text passes through.
std::string fail_pending_start(std::optional<PendingStart>& start, std::string text) {
  if (start) {
    start->fail(text);
    start.reset();
  }
  return text;
}

bool CastDeviceCertificate::operator()(bool, ssl::verify_context&) const { return true; }

bool install_default_tls_provider() {
  OPENSSL_init_ssl(0, nullptr);
  // Repeated calls are harmless: an already available provider is reported as success without
  // loading it again. The last argument of the load below keeps OpenSSL's fallback providers
  // enabled.
  if (OSSL_PROVIDER_available(nullptr, "default")) return true;
  return OSSL_PROVIDER_try_load(nullptr, "default", 1) != nullptr;
}

bool default_tls_provider_available() { return OSSL_PROVIDER_available(nullptr, "default") == 1; }

std::string default_tls_provider_debug_text() {
  return std::string(OpenSSL_version(OPENSSL_VERSION)) + " default provider";
}

namespace {

using Stream = ssl::stream<tcp::socket>;
// Carries no data; its arrival in the queue is the whole message.
struct Tick {};

Json typed(const char* type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// Gives an empty JSON string when the payload is no object or its type is missing or not a string,
// so on_frame can convert the result to std::string without an exception.
Json type_of(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("type");
    if (it != payload.end() && it->is_string()) return *it;
  }
  return "";
}

// The loop, its handlers and the cleanup run as one chain of awaits, so a member is changed by one
// step at a time. The reader and ticker tasks get what they need as arguments and never touch the
// object itself.
class Session {
 public:
  explicit Session(CastSessionStart s)
      : device_(s.device),
        commands_(std::move(s.commands)),
        on_event_(std::move(s.on_event)),
        slot_(std::move(s.slot)),
        id_(s.id),
        t_(s.timings) {
    start_.emplace(std::move(s.start));
  }

  asio::awaitable<void> run() {
    // Every return from connect_and_loop, early or late, leads through end(), so cleanup need not
    // be repeated at the exits.
    std::string reason = co_await connect_and_loop();
    end(std::move(reason));
  }

 private:
  asio::awaitable<std::string> connect_and_loop() {
    auto ex = co_await asio::this_coro::executor;
    if (!default_tls_provider_available())
      co_return fail_pending_start(start_, "TLS is not available");

    // Optional so that the context can be constructed inside the try block and still be in scope
    // for the stream below.
    std::optional<ssl::context> ctx;
    try {
      ctx.emplace(ssl::context::tls_client);
      if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
        throw boost::system::system_error(boost::system::error_code(
            static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      ctx->set_verify_mode(ssl::verify_peer);
      ctx->set_verify_callback(CastDeviceCertificate(default_tls_provider_debug_text()));
    } catch (const boost::system::system_error& e) {
      co_return fail_pending_start(start_, e.code().message());
    }

    // A stop request (the command queue closing) is heard from here on: a connect or a TLS
    // handshake that never finishes must not keep the session, and its socket, forever.
    wake_ = std::make_shared<BoundedQueue<int>::Wakeup>(ex, 1);
    // The callback holds the channel itself and not the session, so a queue may still call it
    // after the session object is gone.
    auto notify = [wake = wake_] { wake->try_send(boost::system::error_code{}); };
    commands_->set_notify(notify);

    stream_ = std::make_shared<Stream>(tcp::socket(ex), *ctx);
    auto& socket = stream_->next_layer();
    // Opened here, not by the connect, so that the descriptor is close-on-exec from birth.
    boost::system::error_code opened;
    framework::open_cloexec(socket, device_.protocol(), opened);
    if (opened)
      co_return fail_pending_start(start_,
                                   "Could not reach the Cast device (" + opened.message() + ")");
    {
      // The first of the three to finish wins and the others are cancelled: index 0 is the
      // connect, 1 the timeout, 2 a stop. as_tuple matters here: a refused connect counts as
      // finished with an error code, whereas an exception would leave the race waiting for the
      // others.
      asio::steady_timer timer(ex, t_.connect);
      auto outcome =
          co_await (socket.async_connect(device_, asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop_requested());
      // A stop is not reported as a failed start; the pending start stays in start_ until end()
      // drops it.
      if (outcome.index() == 2) co_return std::string("stopped");
      if (outcome.index() == 1)
        co_return fail_pending_start(start_, "The Cast device did not answer");
      auto [ec] = std::get<0>(outcome);
      if (ec)
        co_return fail_pending_start(start_,
                                     "Could not reach the Cast device (" + ec.message() + ")");
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // The server name is the device's address literal, so no server name is sent.
    {
      auto outcome = co_await (
          stream_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
          stop_requested());
      if (outcome.index() == 1) co_return std::string("stopped");
      auto [ec] = std::get<0>(outcome);
      if (ec)
        co_return fail_pending_start(start_,
                                     "Could not secure the Cast connection (" + ec.message() + ")");
    }

    // The virtual connection to the receiver has to be opened before it will take the launch
    // request.
    if (auto r = co_await send(kReceiverId, kConnectionNamespace, typed("CONNECT")); !r)
      co_return r.error();
    Json launch = Json::object();
    launch["appId"] = kOrvoAppId;
    launch["requestId"] = request_id_;
    launch["type"] = "LAUNCH";
    if (auto r = co_await send(kReceiverId, kReceiverNamespace, launch); !r) co_return r.error();

    // The three sources feed queues of their own; the loop wakes on any of them.
    frames_ = std::make_shared<BoundedQueue<CastMessage>>(1);
    ticks_ = std::make_shared<BoundedQueue<Tick>>(1);
    frames_->set_notify(notify);
    ticks_->set_notify(notify);
    tick_timer_ = std::make_shared<asio::steady_timer>(ex);
    // Set before the ticker starts, because the first tick comes at once and would otherwise
    // measure silence from the clock's epoch.
    last_seen_ = Clock::now();
    // The sending ends are created right here, before the loop first looks at the queues; a queue
    // without senders would read as closed.
    asio::co_spawn(ex, read_frames(stream_, QueueSender<CastMessage>(frames_)), asio::detached);
    asio::co_spawn(ex, tick(tick_timer_, QueueSender<Tick>(ticks_), t_.heartbeat), asio::detached);

    std::minstd_rand random(framework::random_seed());
    for (;;) {
      // A random starting point keeps one busy source from starving the others. With first = 2 the
      // order is ticks, frames, commands; after one item is served a new order is drawn.
      const unsigned first = random() % 3;
      bool served = false;
      for (unsigned k = 0; k < 3 && !served; ++k) {
        std::optional<std::string> end;
        switch ((first + k) % 3) {
          case 0: {
            CastMessage m;
            auto pop = frames_->try_pop(m);
            if (pop == BoundedQueue<CastMessage>::Pop::Item) {
              served = true;
              end = co_await on_frame(m);
            } else if (pop == BoundedQueue<CastMessage>::Pop::Closed) {
              // Closed is seen only after the queued frames are taken, so a last message from the
              // device is still handled before the session ends.
              co_return fail_pending_start(start_, "The Cast device closed the connection");
            }
            break;
          }
          case 1: {
            std::string text;
            auto pop = commands_->try_pop(text);
            if (pop == CommandQueue::Pop::Item) {
              served = true;
              end = co_await on_command(std::move(text));
            } else if (pop == CommandQueue::Pop::Closed) {
              // The last command sender is gone and its queued texts have been handled: this is
              // the orderly way out.
              co_return co_await stop();
            }
            break;
          }
          case 2: {
            Tick tk;
            if (ticks_->try_pop(tk) == BoundedQueue<Tick>::Pop::Item) {
              served = true;
              end = co_await on_tick();
            }
            break;
          }
        }
        if (end) co_return std::move(*end);
      }
      // Sleeps only when all three queues had nothing. A leftover signal merely causes one extra
      // round.
      if (!served) co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Completes once every sending end of the command queue is gone. Texts that arrive before
  // the receiver application is known are dropped, as they would be by the loop.
  asio::awaitable<void> stop_requested() {
    // Checks the queue before sleeping, so a queue that closed before the notify callback was set
    // is noticed too.
    for (;;) {
      std::string dropped;
      const auto pop = commands_->try_pop(dropped);
      if (pop == CommandQueue::Pop::Closed) co_return;
      if (pop == CommandQueue::Pop::Empty)
        co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Returning destroys the only sending end of the frame queue, which is how the loop learns that
  // the connection ended. It also returns when the loop has closed the receiving side.
  static asio::awaitable<void> read_frames(std::shared_ptr<Stream> stream,
                                           QueueSender<CastMessage> out) {
    CastFrameReader reader;
    for (;;) {
      auto m = co_await read_cast_frames(*stream, reader);
      if (!m) co_return;
      if (!co_await out.send(std::move(*m))) co_return;
    }
  }

  static asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer,
                                    QueueSender<Tick> out, Clock::duration period) {
    // Ticks follow a fixed schedule instead of being spaced from the last send. With a period of 5
    // s they are due at 0, 5 and 10 s, even if a full queue held one back for 2 s.
    auto next = Clock::now();
    for (;;) {
      if (!co_await out.send(Tick{})) co_return;
      next += period;
      timer->expires_at(next);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Callers await each write before starting another, which the TLS stream requires: two writes
  // must not overlap on it.
  asio::awaitable<framework::Result<void>> send(std::string_view destination, std::string_view ns,
                                                const Json& payload) {
    co_return co_await send_cast_json(*stream_, destination, ns, payload, t_.write);
  }

  asio::awaitable<std::optional<std::string>> on_frame(const CastMessage& m) {
    // Any frame proves the device is alive, not just an answer to a ping.
    last_seen_ = Clock::now();
    // Parsing does not throw; a malformed payload becomes null and so has an empty type. App
    // messages are forwarded as raw text and need not be JSON objects.
    Json payload = Json::parse(m.payload_utf8, nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    const std::string type = type_of(payload).get<std::string>();
    const std::string& ns = m.namespace_;

    if (ns == kHeartbeatNamespace && type == "PING") {
      if (auto r = co_await send(m.source_id, kHeartbeatNamespace, typed("PONG")); !r)
        co_return r.error();
    } else if (ns == kConnectionNamespace && type == "CLOSE" &&
               ((transport_ && m.source_id == *transport_) || m.source_id == kReceiverId)) {
      // Only a close from the connected app or from the receiver itself counts; one from another
      // sender is ignored.
      co_return fail_pending_start(start_, "The Cast device ended the session");
    } else if (ns == kOrvoNamespace && transport_ && m.source_id == *transport_) {
      nlohmann::ordered_json event;
      event["type"] = "message";
      event["data"] = m.payload_utf8;
      (void)on_event_.send_json_text(event.dump());
    } else if (ns == kReceiverNamespace && type == "RECEIVER_STATUS") {
      co_return co_await on_status(payload);
    } else if (ns == kReceiverNamespace && (type == "LAUNCH_ERROR" || type == "INVALID_REQUEST")) {
      std::string reason = type;
      // The payload is an object here, since type_of yields a non-empty type only for objects.
      // Without a textual reason the message type serves as one.
      if (auto it = payload.find("reason"); it != payload.end() && it->is_string())
        reason = it->get<std::string>();
      co_return fail_pending_start(start_, "The Cast device could not open Orvo (" + reason + ")");
    }
    co_return std::nullopt;
  }

  // Finds our app in the receiver's status and, the first time it appears with a transport id,
  // connects to it and answers the pending start.
  asio::awaitable<std::optional<std::string>> on_status(const Json& payload) {
    const Json* app = nullptr;
    if (payload.is_object()) {
      auto status = payload.find("status");
      if (status != payload.end() && status->is_object()) {
        auto apps = status->find("applications");
        if (apps != status->end() && apps->is_array()) {
          for (const auto& a : *apps) {
            if (!a.is_object()) continue;
            auto id = a.find("appId");
            if (id != a.end() && id->is_string() && id->get<std::string>() == kOrvoAppId) {
              app = &a;
              break;
            }
          }
        }
      }
    }
    if (!app) {
      // Our app was connected and is no longer listed. Before that point its absence just means
      // the launch is still under way.
      if (transport_) co_return std::string("Another app took over the Cast device");
      co_return std::nullopt;
    }
    if (transport_) co_return std::nullopt;
    auto tid = app->find("transportId");
    // Listed but not yet reachable: a later status may bring the transport id.
    if (tid == app->end() || !tid->is_string()) co_return std::nullopt;
    auto sid = app->find("sessionId");
    session_id_ = sid != app->end() && sid->is_string() ? sid->get<std::string>() : "";
    const std::string transport = tid->get<std::string>();
    if (auto r = co_await send(transport, kConnectionNamespace, typed("CONNECT")); !r)
      co_return r.error();
    // Set only after the CONNECT was written, because from here on commands are sent to this
    // transport. The start succeeds after that, so its caller is not told of a session that would
    // still drop commands.
    transport_ = transport;
    if (start_) {
      start_->succeed(session_id_);
      start_.reset();
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> on_command(std::string text) {
    if (!transport_) co_return std::nullopt;  // not launched yet: dropped
    const Bytes message = encode_cast_message(kSenderId, *transport_, kOrvoNamespace, text);
    if (auto r = co_await write_cast_frame(*stream_, message, t_.write); !r) co_return r.error();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> on_tick() {
    // Silence is noticed only on a tick. With a 5 s heartbeat and a 12 s limit, a device last
    // heard at 0 s passes at 5 and 10 s and is given up at 15 s.
    if (Clock::now() - last_seen_ > t_.silence)
      co_return fail_pending_start(start_, "Lost connection to the Cast device");
    if (auto r = co_await send(kReceiverId, kHeartbeatNamespace, typed("PING")); !r)
      co_return r.error();
    co_return std::nullopt;
  }

  // Says goodbye from the inside out: stop the app, close its connection, then the receiver's.
  // Write results are ignored because the session ends either way.
  asio::awaitable<std::string> stop() {
    if (!session_id_.empty()) {
      // The launch used id 1, so this request goes out as 2.
      ++request_id_;
      Json stop = Json::object();
      stop["requestId"] = request_id_;
      stop["sessionId"] = session_id_;
      stop["type"] = "STOP";
      auto written = co_await send(kReceiverId, kReceiverNamespace, stop);
      (void)written;
    }
    if (transport_) {
      auto written = co_await send(*transport_, kConnectionNamespace, typed("CLOSE"));
      (void)written;
    }
    auto written = co_await send(kReceiverId, kConnectionNamespace, typed("CLOSE"));
    (void)written;

    // The reader must be off the stream before the close notification is sent.
    frames_->close_receiver();
    boost::system::error_code ec;
    // Aborts a read in progress, while closing the queue above releases a reader that is waiting
    // to hand over a frame.
    stream_->lowest_layer().cancel(ec);
    // Only our side is closed: the TLS shutdown would wait for the receiver's own close
    // notification after writing ours, so the read side is shut first and that wait ends at
    // once. What is bounded is the write of the notification to a receiver that reads slowly.
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_receive, ec);
    asio::steady_timer timer(co_await asio::this_coro::executor, t_.shutdown);
    auto shut = co_await (stream_->async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)shut;
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    co_return std::string("stopped");
  }

  // The queues, timer and stream may still be null if the session failed early, hence the checks.
  // Closing the receiving sides and cancelling the timer lets blocked senders and the ticker
  // finish.
  void end(std::string reason) {
    start_.reset();  // unanswered: the waiting command learns the session ended first
    commands_->close_receiver();
    if (frames_) frames_->close_receiver();
    if (ticks_) ticks_->close_receiver();
    if (tick_timer_) tick_timer_->cancel();
    std::optional<std::pair<CommandSender, std::uint64_t>> mine;
    {
      std::lock_guard lock(slot_->mutex);
      // The slot may already belong to a newer session: if session 7 ends while the slot holds 8,
      // the entry is left alone.
      if (slot_->entry && slot_->entry->second == id_) mine.swap(slot_->entry);
    }
    // Destroyed after the lock is released, so the sender's destructor does not run under the
    // slot's mutex.
    mine.reset();
    // Sent once the slot no longer holds this session. Bytes in the reason that are not valid
    // UTF-8 are replaced, as dump would otherwise throw.
    nlohmann::ordered_json event;
    event["type"] = "closed";
    event["reason"] = reason;
    (void)on_event_.send_json_text(event.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (stream_) {
      boost::system::error_code ec;
      // Closing the socket also ends a read still pending in the detached reader, which keeps its
      // own reference to the stream.
      stream_->lowest_layer().close(ec);
    }
  }

  tcp::endpoint device_;
  std::shared_ptr<CommandQueue> commands_;
  framework::Channel on_event_;
  std::shared_ptr<SessionSlot> slot_;
  std::uint64_t id_;
  CastTimings t_;
  // Holds a value only while the start request is unanswered.
  std::optional<PendingStart> start_;

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<BoundedQueue<int>::Wakeup> wake_;
  std::shared_ptr<BoundedQueue<CastMessage>> frames_;
  std::shared_ptr<BoundedQueue<Tick>> ticks_;
  std::shared_ptr<asio::steady_timer> tick_timer_;

  std::uint64_t request_id_ = 1;
  // Empty until the app is launched and connected; until then commands are dropped and app
  // messages ignored.
  std::optional<std::string> transport_;
  // Stays empty if the status named no session id, in which case stop() sends no STOP request.
  std::string session_id_;
  Clock::time_point last_seen_;
};

// Taking the pointer by value keeps the session alive in this coroutine's frame for as long as
// run() uses it.
asio::awaitable<void> run_session(std::shared_ptr<Session> session) { co_await session->run(); }

}  // namespace

asio::awaitable<void> run_cast_session(CastSessionStart s) {
  // The session's own tasks (reader, ticker) share a strand with it, so the TLS stream and
  // the timer are only ever touched from one place at a time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto session = std::make_shared<Session>(std::move(s));
  // Awaited, not detached, so the caller resumes only after the session has ended and cleaned up.
  co_await asio::co_spawn(strand, run_session(std::move(session)), asio::use_awaitable);
}

}  // namespace orvo_desktop::cast
