/*
 * Runs a Cast object on a started runtime for gtest fixtures, with mDNS played by a daemon whose
 * events the test pushes itself. SetUp installs the TLS provider, starts the runtime and builds
 * the Cast; the factory passed to it appends a FakeDaemon to `daemons` on each successful call, so
 * a test can feed it and count its shutdowns. Connect and send run as coroutines on the runtime's
 * executor while the test thread blocks on a future.
 */
#pragma once
// A Cast state on a real runtime with a fake browser daemon the test feeds by hand.
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cast/cast.h"
#include "cast/tests/fake_receiver.h"
#include "framework/runtime.h"

namespace orvo_desktop::cast::testing {

// Runs an awaitable on the executor and hands its result back to a test thread.
template <class T>
asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> task) {
  promise->set_value(co_await std::move(task));
}
template <class T>
std::future<T> start_task(asio::any_io_executor ex, asio::awaitable<T> task) {
  // Shared, because the coroutine still has to set the value after start_task has returned the
  // future.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, fulfil(promise, std::move(task)), asio::detached);
  return future;
}

class FakeDaemon : public MdnsDaemon {
 public:
  explicit FakeDaemon(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  framework::Result<BrowseReceiver> browse(std::string type) override {
    std::lock_guard lock(mutex_);
    browsed_type = type;
    receiver_ = std::make_shared<BrowseChannel>(ex_, 64);
    return receiver_;
  }
  void shutdown() override {
    std::lock_guard lock(mutex_);
    ++shutdowns;
    if (receiver_) receiver_->close();
  }
  // Returns false before the first browse and whenever the channel does not take the event, for
  // instance with its buffer of 64 full. Tests assert on the result so that a lost event shows at
  // once.
  bool push(BrowseEvent e) {
    std::lock_guard lock(mutex_);
    return receiver_ && receiver_->try_send(boost::system::error_code{}, std::move(e));
  }
  std::string browsed_type;
  int shutdowns = 0;

 private:
  asio::any_io_executor ex_;
  std::mutex mutex_;
  BrowseReceiver receiver_;
};

// The start wait (3000 ms) is far above the connect limit (300 ms), so an unanswered connection
// runs into the connect limit first. Tests of the start wait itself lower it to 200 ms.
inline CastTimings short_timings() {
  CastTimings t;
  t.connect = std::chrono::milliseconds(300);
  t.heartbeat = std::chrono::milliseconds(40);
  t.silence = std::chrono::milliseconds(1500);
  t.write = std::chrono::milliseconds(500);
  t.shutdown = std::chrono::milliseconds(500);
  t.start_wait = std::chrono::milliseconds(3000);
  return t;
}

inline ResolvedService service(std::string full_name, std::string id, std::string fn,
                               tcp::endpoint at, std::string md = "Test TV") {
  ResolvedService s;
  s.full_name = std::move(full_name);
  s.port = at.port();
  if (at.address().is_v4()) s.ipv4.push_back(at.address().to_v4());
  s.addresses.push_back(at.address());
  s.txt = {{"id", id}, {"fn", fn}, {"md", md}};
  return s;
}

class CastHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_default_tls_provider());
    runtime.start();
    make_cast(short_timings());
  }
  void make_cast(CastTimings t) {
    // Forgets the daemons of an earlier Cast, so daemons[0] is the first one made for the new
    // object.
    daemons.clear();
    cast = std::make_unique<Cast>(
        runtime.executor(),
        [this]() -> framework::Result<MdnsDaemonPtr> {
          // Read at each call, so a test can make discovery fail, reset the field and then
          // subscribe normally. A failed call adds nothing to `daemons`.
          if (daemon_failure) return framework::fail(*daemon_failure);
          auto d = std::make_shared<FakeDaemon>(runtime.executor());
          daemons.push_back(d);
          return MdnsDaemonPtr(d);
        },
        t);
  }
  framework::Channel channel(std::shared_ptr<RecordingSink> sink) {
    return framework::Channel(std::move(sink), next_channel_id++);
  }
  // Subscribes "main" and puts a device at `at` into the registry. Discovery never lists a
  // loopback address, so the fake receiver's device goes into the registry directly.
  void announce(std::string id, std::string name, tcp::endpoint at) {
    if (!cast->discovery) {
      devices = std::make_shared<RecordingSink>();
      ASSERT_TRUE(cast_devices(*cast, "main", channel(devices)).ok());
    }
    auto& registry = *cast->discovery->registry();
    std::lock_guard lock(registry.mutex);
    // Keyed by the name, so announcing the same name again replaces the device, while a new name
    // adds one.
    registry.devices[name + "._googlecast._tcp.local."] = CastDevice{id, name, "Test TV", at};
  }
  using ConnectResult = framework::Result<nlohmann::ordered_json>;
  ConnectResult connect(std::string id, std::shared_ptr<RecordingSink> events) {
    return connect_later(std::move(id), std::move(events)).get();
  }
  std::future<ConnectResult> connect_later(std::string id, std::shared_ptr<RecordingSink> events) {
    // The channel is made here on the calling thread, before the coroutine starts, so
    // next_channel_id needs no lock.
    return start_task(runtime.executor(), cast_connect(*cast, id, channel(events)));
  }
  framework::CommandResult send(std::string message) {
    return start_task(runtime.executor(), cast_send(*cast, std::move(message))).get();
  }

  // Declared before `cast` and therefore destroyed after it: the Cast goes away while its
  // executor's runtime still exists.
  framework::Runtime runtime;
  std::optional<std::string> daemon_failure;
  std::vector<std::shared_ptr<FakeDaemon>> daemons;
  std::unique_ptr<Cast> cast;
  std::shared_ptr<RecordingSink> devices;
  std::uint32_t next_channel_id = 1;
};

// Tests compare whole messages with this object, so an extra field in the event would fail them.
inline Json closed(std::string reason) { return {{"type", "closed"}, {"reason", reason}}; }

}  // namespace orvo_desktop::cast::testing
