/*
 * Supplies both outer ends of a session under test: a TLS server that plays the receiver and a
 * sink that keeps what a page would get. FakeReceiver serves one connection at a time on its own
 * thread, does the handshake and runs the test's script on a FakeConn; messages the script reads
 * pass through a callback into a list under a mutex. When the script returns, the connection is
 * closed and wait_done wakes. The test thread waits on condition variables and takes copies of the
 * recorded data.
 */
#pragma once
// A scripted Cast receiver for tests: a TLS server on loopback with a certificate made at
// start, that runs one coroutine script per accepted connection and records every message
// it reads.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "cast/framing.h"
#include "cast/session.h"
#include "framework/channel.h"

namespace orvo_desktop::cast::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;

// A key and a self-signed certificate, installed into a server context.
inline void use_self_signed(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour before now to one hour after, so a certificate made at start is already in
  // force and outlasts the test.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake receiver"), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed. The names, dates and key must be in
  // place before X509_sign, since the signature covers them.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

using Stream = asio::ssl::stream<tcp::socket>;

class FakeConn {
 public:
  FakeConn(Stream& s, std::function<void(const CastMessage&)> record)
      : stream_(s), record_(std::move(record)) {}

  // The next message, or nothing once the sender's side has closed.
  asio::awaitable<std::optional<CastMessage>> read() {
    auto m = co_await read_cast_frames(stream_, reader_);
    // Recorded before the caller sees it, so messages that expect skips are also in the receiver's
    // list.
    if (m) record_(*m);
    co_return m;
  }
  // Reads until a message on `ns` whose payload type is `type`; heartbeats are skipped.
  // (Results of co_await are always kept in named variables here: the compiler mishandles
  // temporaries with destructors inside co_await conditions.)
  asio::awaitable<bool> expect(std::string_view ns, std::string_view type) {
    auto m = co_await expect_message(ns, type);
    co_return m.has_value();
  }
  asio::awaitable<std::optional<CastMessage>> expect_message(std::string_view ns,
                                                             std::string_view type) {
    for (;;) {
      auto m = co_await read();
      if (!m) co_return std::nullopt;
      // A skipped message is consumed and not kept for a later call, so a script must expect
      // messages in the order they arrive.
      if (m->namespace_ != ns) continue;
      // Parsing without exceptions: invalid JSON gives a discarded value, which is not an object
      // and is skipped like any other mismatch.
      auto j = Json::parse(m->payload_utf8, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) co_return m;
    }
  }
  asio::awaitable<void> send(std::string source, std::string destination, std::string_view ns,
                             std::string payload) {
    Bytes frame = cast_frame(encode_cast_message(source, destination, ns, payload));
    co_await send_raw(std::move(frame));
  }
  // Takes the bytes by value so that they live in this coroutine's frame until the write has
  // finished. A write error comes back in the tuple and is ignored, so a script does not throw
  // when the sender has gone.
  asio::awaitable<void> send_raw(Bytes bytes) {
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  // Reads and records until the sender closes the connection.
  asio::awaitable<void> drain() {
    for (;;) {
      auto m = co_await read();
      if (!m) co_return;
    }
  }
  // The usual start: the sender's platform connect and launch, then a status naming the
  // Orvo application with transport "t-1" and session "s-1", then the application connect.
  asio::awaitable<bool> launch() {
    // The platform CONNECT arrives on another namespace and is passed over here. Because it is
    // consumed, the CONNECT that launch_status waits for is the later one, to the application.
    const bool launched = co_await expect(kReceiverNamespace, "LAUNCH");
    if (!launched) co_return false;
    const bool connected = co_await launch_status();
    co_return connected;
  }
  asio::awaitable<bool> launch_status() {
    std::string status = orvo_status_json();
    co_await send("receiver-0", "sender-orvo", kReceiverNamespace, std::move(status));
    const bool connected = co_await expect(kConnectionNamespace, "CONNECT");
    co_return connected;
  }
  static std::string orvo_status_json() {
    // The appId repeats kOrvoAppId, so the two must change together. The requestId is fixed at 1
    // and not taken from the launch request.
    return R"({"type":"RECEIVER_STATUS","requestId":1,"status":{"applications":[)"
           R"({"appId":"7C3E90B1","sessionId":"s-1","transportId":"t-1"}]}})";
  }
  Stream& stream() { return stream_; }

 private:
  Stream& stream_;
  std::function<void(const CastMessage&)> record_;
  CastFrameReader reader_;
};

using Script = std::function<asio::awaitable<void>(FakeConn&)>;

class FakeReceiver {
 public:
  explicit FakeReceiver(Script script, int tls_version = 0)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    use_self_signed(ctx_);
    // With 0 the library's default range stays in force; otherwise setting both limits pins the
    // server to that single version.
    if (tls_version) {
      SSL_CTX_set_min_proto_version(ctx_.native_handle(), tls_version);
      SSL_CTX_set_max_proto_version(ctx_.native_handle(), tls_version);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx_.native_handle(), &FakeReceiver::on_sni);
    SSL_CTX_set_tlsext_servername_arg(ctx_.native_handle(), this);
    // Queued before the thread starts, because run() returns at once when the context has no work.
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeReceiver() {
    // Makes run() return even while a script is waiting on an open connection, so the join does
    // not depend on the client closing.
    io_.stop();
    thread_.join();
  }

  // The acceptor was bound to port 0, so this is where a test learns the real port.
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::vector<CastMessage> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until the script has ended (the connection is closed).
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // done_ is not reset between connections, so with several of them this means that at least one
    // has ended, including one whose handshake failed.
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }
  bool saw_server_name() const { return saw_sni_; }
  int negotiated_version() const { return version_; }

 private:
  static int on_sni(SSL* ssl, int*, void* arg) {
    if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
      static_cast<FakeReceiver*>(arg)->saw_sni_ = true;
    // Accepts the handshake with or without a server name; the callback only notes whether one was
    // sent.
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Stream stream(std::move(sock), ctx_);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      // A failed handshake skips the script but still closes the socket and sets done_, so a test
      // waiting for the end is woken in that case too.
      if (!hec) {
        version_ = SSL_version(stream.native_handle());
        FakeConn conn(stream, [this](const CastMessage& m) {
          std::lock_guard lock(mutex_);
          received_.push_back(m);
        });
        co_await script_(conn);
      }
      boost::system::error_code ignored;
      // Closes the TCP socket directly, without a TLS shutdown of its own. It comes before done_
      // is set, so wait_done returning true means the socket is closed.
      stream.lowest_layer().close(ignored);
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CastMessage> received_;
  bool done_ = false;
  // Atomic because the server thread writes these two and the test thread reads them without the
  // mutex.
  std::atomic<bool> saw_sni_{false};
  std::atomic<int> version_{0};
};

// What a page receives on one channel.
class RecordingSink : public framework::ChannelSink {
 public:
  // A sink that is not alive refuses the message and records nothing, which is how a test plays a
  // page that has gone away.
  bool deliver(std::uint32_t, std::uint64_t, std::string message_json) override {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    messages_.push_back(std::move(message_json));
    cv_.notify_all();
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {}
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return alive_;
  }
  void set_alive(bool a) {
    std::lock_guard lock(mutex_);
    alive_ = a;
  }
  std::vector<Json> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& m : messages_) out.push_back(Json::parse(m));
    return out;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until some message satisfies pred.
  bool wait_for(std::function<bool(const Json&)> pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // Looks at every message since the sink was made, so one that arrived earlier also satisfies
    // it. pred runs with the mutex held and must not call back into this sink, or it would
    // deadlock.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_)
        if (pred(Json::parse(m))) return true;
      return false;
    });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // True for n or more messages, so a test that needs the exact number compares the texts
    // afterwards.
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_for([](const Json& j) { return j.is_object() && j.value("type", "") == "closed"; },
                    limit);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  bool alive_ = true;
};

}  // namespace orvo_desktop::cast::testing
