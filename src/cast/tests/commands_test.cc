/*
 * Drives the connect, send, disconnect and discovery commands against scripted TLS receivers and
 * raw loopback sockets, and checks the exact results that the caller and the page's channel get.
 * The session tests announce a device, connect, and wait for the closed event before comparing
 * recorded messages, because the session ends on the runtime and not on the test thread. A connect
 * that fails after the device lookup still ends its channel with one closed event, carrying either
 * the same failure text or "stopped". The last test feeds browse events to the fake daemon instead
 * and follows the device lists sent to each window.
 */
#include <gtest/gtest.h>

#include "cast/tests/cast_test_support.h"

namespace orvo_desktop::cast::testing {
namespace {

using Sink = RecordingSink;

// Keeps reading after the launch so that the connection stays open until the session ends it; a
// script that returned here would make the receiver close the connection.
asio::awaitable<void> launch_and_drain(FakeConn& c) {
  const bool launched = co_await c.launch();
  if (launched) co_await c.drain();
}

// The fake receivers here send nothing once launched, so a short silence limit would end
// their sessions whenever the machine is slow (a sanitizer build, say); the commands'
// sessions get a long one. The silence rule itself is the session tests' business.
class CastCommands : public CastHarness {
 protected:
  void SetUp() override {
    // Has to come first, since it installs the TLS provider and starts the runtime. The Cast it
    // builds is replaced below by one with the longer silence limit.
    CastHarness::SetUp();
    CastTimings t = short_timings();
    t.silence = std::chrono::seconds(30);
    make_cast(t);
  }
};

TEST_F(CastCommands, ConnectFailsForUnknownDevicesWithoutTouchingTheSession) {
  auto events = std::make_shared<Sink>();
  // Discovery stopped.
  EXPECT_EQ(connect("dev-1", events).error(), "That Cast device is no longer available");
  FakeReceiver receiver(launch_and_drain);
  announce("dev-1", "TV", receiver.endpoint());
  ASSERT_TRUE(connect("dev-1", events).ok());
  // Read after the good connect took its id. An unchanged value later shows that the lookup of
  // "nope" failed before a new id was taken.
  const auto before = cast->next_session_id.load();
  EXPECT_EQ(connect("nope", std::make_shared<Sink>()).error(),
            "That Cast device is no longer available");
  EXPECT_EQ(cast->next_session_id.load(), before);
  EXPECT_TRUE(send("{}").ok());  // the running session is untouched
  EXPECT_TRUE(cast_disconnect(*cast).ok());
  EXPECT_TRUE(events->wait_closed());
}

TEST_F(CastCommands, ConnectReportsWhyTheSessionCouldNotStart) {
  // A port with nothing listening.
  tcp::endpoint refused;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this scope, which
    // leaves an address that is known and refuses connections.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = a.local_endpoint();
  }
  // A peer that is not TLS: accepts and closes at once.
  asio::io_context io;
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Handles exactly one connection and ends, so it can be joined once the connect to "plain" has
  // returned.
  std::thread closer([&] {
    tcp::socket s(io);
    plain.accept(s);
    s.close();
  });
  announce("refused", "A", refused);
  announce("plain", "B", plain.local_endpoint());

  auto e1 = std::make_shared<Sink>();
  auto r1 = connect("refused", e1);
  EXPECT_EQ(r1.error(), "Could not reach the Cast device (Connection refused)");
  ASSERT_TRUE(e1->wait_closed());
  // The command's error and the closed event must carry the same text, so the expected event is
  // built from the error itself.
  EXPECT_EQ(e1->messages(), std::vector<Json>{closed(r1.error())});

  auto e2 = std::make_shared<Sink>();
  auto r2 = connect("plain", e2);
  // rfind with position 0 matches only at the start, so this is a prefix test. The part in
  // brackets describes the TLS failure and is left open.
  EXPECT_EQ(r2.error().rfind("Could not secure the Cast connection (", 0), 0u) << r2.error();
  ASSERT_TRUE(e2->wait_closed());
  EXPECT_EQ(e2->messages(), std::vector<Json>{closed(r2.error())});
  closer.join();
  // Session ids moved on for each connect past the lookup.
  EXPECT_EQ(cast->next_session_id.load(), 2u);
}

TEST_F(CastCommands, ConnectTimesOutWhenTheConnectionIsNeverAccepted) {
  // A listener whose accept queue is full drops further connection attempts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 leaves the queue almost no room, and the four connections below are there to
  // fill it before the session makes its own attempt.
  ASSERT_EQ(::listen(fd, 0), 0);
  // The port was left at 0 for bind, so the one actually chosen has to be read back before anyone
  // can connect.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even for an attempt that the full queue leaves
    // hanging.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  announce("silent", "S", ep);
  auto events = std::make_shared<Sink>();
  // The listener and the fillers stay open until the result is in. Closing the listener earlier
  // would turn the timeout under test into a refused connection.
  auto r = connect("silent", events);
  ::close(fd);
  for (int f : fillers) ::close(f);
  // Success or a "Could not ..." error means the attempt was answered one way or another, so the
  // timeout never came into play and the test is skipped instead of failed.
  if (r.ok() || r.error().rfind("Could not", 0) == 0)
    GTEST_SKIP() << "this kernel answered the connection attempt: " << (r.ok() ? "" : r.error());
  EXPECT_EQ(r.error(), "The Cast device did not answer");
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->messages(), std::vector<Json>{closed("The Cast device did not answer")});
}

TEST_F(CastCommands, ConnectGivesUpWhenTheReceiverNeverLaunches) {
  CastTimings t = short_timings();
  t.start_wait = std::chrono::milliseconds(200);
  // The receiver sends nothing, so the silence limit is moved far out; the 200 ms start wait is
  // then what ends the attempt.
  t.silence = std::chrono::seconds(30);
  make_cast(t);
  // Reads the launch request and never answers it, which leaves TLS up but the start reply
  // pending.
  FakeReceiver receiver([](FakeConn& c) -> asio::awaitable<void> { co_await c.drain(); });
  announce("dev-1", "TV", receiver.endpoint());
  auto events = std::make_shared<Sink>();
  EXPECT_EQ(connect("dev-1", events).error(), "The Cast device did not respond in time");
  ASSERT_TRUE(events->wait_closed());
  // The two sides see different texts: the caller gets the timeout, while the page's channel gets
  // "stopped" because the session was told to end.
  EXPECT_EQ(events->messages(), std::vector<Json>{closed("stopped")});
}

TEST_F(CastCommands, ConnectGivingUpOnAHandshakeThatNeverEndsClosesTheSession) {
  CastTimings t = short_timings();
  // At 200 ms the start wait is below the connect limit of 300 ms and the silence, write and
  // shutdown limits, so giving up on the start comes first.
  t.start_wait = std::chrono::milliseconds(200);
  make_cast(t);
  // A peer that takes the connection and never answers the TLS client's hello.
  asio::io_context io;
  tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<ssize_t> read_end;
  std::thread holder([&] {
    tcp::socket s(io);
    mute.accept(s);
    // Bounds each recv to 30 seconds. If the session left its socket open, recv would return -1
    // and fail the check below instead of hanging the join.
    timeval limit{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n;
    // Swallows the client's hello and goes on until the connection ends, so n is 0 or negative
    // after the loop.
    while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) {
    }
    read_end.set_value(n);  // 0: the other side closed; -1: still open when the wait ran out
  });
  announce("mute", "M", mute.local_endpoint());
  auto events = std::make_shared<Sink>();
  EXPECT_EQ(connect("mute", events).error(), "The Cast device did not respond in time");
  // May run after the thread has already set the value; the promise keeps it until the future
  // asks.
  auto ended = read_end.get_future();
  holder.join();
  // The session's socket was closed, not left to the peer.
  EXPECT_EQ(ended.get(), 0);
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->messages(), std::vector<Json>{closed("stopped")});
  EXPECT_EQ(send("{}").error(), "Not casting");
}

TEST_F(CastCommands, ANewConnectStopsTheOldSessionAndKeepsItsOwnEntry) {
  FakeReceiver first(launch_and_drain);
  // Drains only after the text meant for it has arrived, so a message that went to the old session
  // would leave this script waiting in expect.
  FakeReceiver second([](FakeConn& c) -> asio::awaitable<void> {
    const bool launched = co_await c.launch();
    if (!launched) co_return;
    const bool got = co_await c.expect(kOrvoNamespace, "for-second");
    if (got) co_await c.drain();
  });
  announce("one", "One", first.endpoint());
  announce("two", "Two", second.endpoint());
  auto e1 = std::make_shared<Sink>();
  auto e2 = std::make_shared<Sink>();
  ASSERT_TRUE(connect("one", e1).ok());
  // Made while the first session is still running, so this connect has to stop that session as
  // well as start its own.
  auto r2 = connect("two", e2);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2.value()["deviceName"], "Two");
  ASSERT_TRUE(e1->wait_closed());
  EXPECT_EQ(e1->messages(), std::vector<Json>{closed("stopped")});
  // The old session's end left the new entry in place.
  ASSERT_TRUE(send(R"({"type":"for-second"})").ok());
  ASSERT_TRUE(cast_disconnect(*cast).ok());
  ASSERT_TRUE(e2->wait_closed());
  EXPECT_EQ(e2->messages(), std::vector<Json>{closed("stopped")});
  // The message list is read only after the script has ended, so the relayed text has been
  // recorded by then.
  ASSERT_TRUE(second.wait_done());
  bool relayed = false;
  for (const auto& m : second.received()) relayed |= m.payload_utf8 == R"({"type":"for-second"})";
  EXPECT_TRUE(relayed);
  EXPECT_EQ(cast->next_session_id.load(), 2u);
}

TEST_F(CastCommands, SendChecksSizeAndJsonAndQueuesTextUnchanged) {
  EXPECT_EQ(send("{}").error(), "Not casting");
  EXPECT_TRUE(cast_disconnect(*cast).ok());  // nothing casting is fine

  FakeReceiver receiver(launch_and_drain);
  announce("dev-1", "TV", receiver.endpoint());
  auto events = std::make_shared<Sink>();
  ASSERT_TRUE(connect("dev-1", events).ok());

  // Two quotes around kMaxCastMessage - 2 letters give a valid JSON string of exactly the largest
  // size. One added space keeps it valid JSON but puts it one byte over.
  std::string biggest = "\"" + std::string(kMaxCastMessage - 2, 'a') + "\"";
  struct Case {
    std::string message;
    const char* error;  // nullptr: queued
  };
  // The last case is neither valid JSON nor within the limit and must report the size, so the size
  // check comes before the parse.
  const std::vector<Case> cases = {
      {"  {}  ", nullptr},
      {"", "Cast messages must be JSON"},
      {"{} {}", "Cast messages must be JSON"},
      {"{", "Cast messages must be JSON"},
      {"hello", "Cast messages must be JSON"},
      {biggest, nullptr},
      {biggest + " ", "Cast message too large"},
      {std::string(kMaxCastMessage + 1, 'x'), "Cast message too large"},
  };
  for (const auto& c : cases) {
    // Success means only that the text was queued; what reached the receiver is checked after the
    // disconnect.
    auto r = send(c.message);
    if (c.error)
      EXPECT_EQ(r.error(), c.error) << c.message.substr(0, 20);
    else
      EXPECT_TRUE(r.ok()) << c.message.substr(0, 20) << r.error();
  }
  ASSERT_TRUE(cast_disconnect(*cast).ok());
  ASSERT_TRUE(receiver.wait_done());
  std::vector<std::size_t> sizes;
  for (const auto& m : receiver.received())
    if (m.namespace_ == kOrvoNamespace) sizes.push_back(m.payload_utf8.size());
  // The largest text makes a frame past what a receiver reads, so the fake stops there.
  ASSERT_FALSE(sizes.empty());
  // "  {}  " is 2 + 2 + 2 = 6 bytes, so the outer spaces went through and the text was not written
  // out again from parsed JSON.
  EXPECT_EQ(sizes[0], 6u);
  EXPECT_EQ(send("{}").error(), "Not casting");
}

TEST_F(CastCommands, DiscoverySubscriptionsFollowThePages) {
  // Set before the first subscription: the factory's error must reach the caller unchanged, and no
  // half-started discovery may remain.
  daemon_failure = "Unable to browse multicast DNS (Address in use)";
  auto main_sink = std::make_shared<Sink>();
  EXPECT_EQ(cast_devices(*cast, "main", channel(main_sink)).error(), *daemon_failure);
  EXPECT_FALSE(cast->discovery);
  daemon_failure.reset();

  ASSERT_TRUE(cast_devices(*cast, "main", channel(main_sink)).ok());
  // Still one, because the failed call above returned before making a daemon.
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(daemons[0]->browsed_type, "_googlecast._tcp.local.");
  EXPECT_EQ(main_sink->texts(), std::vector<std::string>{"[]"});

  auto floating = std::make_shared<Sink>();
  ASSERT_TRUE(cast_devices(*cast, "floating", channel(floating)).ok());
  // A private address, since loopback ones are not listed. Nothing connects to it in this test.
  tcp::endpoint at(asio::ip::make_address("192.168.1.20"), 8009);
  ASSERT_TRUE(daemons[0]->push(service("a._googlecast._tcp.local.", "id-a", "Kitchen", at)));
  const auto listed = [](const Json& j) { return j.is_array() && j.size() == 1; };
  ASSERT_TRUE(main_sink->wait_for(listed));
  ASSERT_TRUE(floating->wait_for(listed));
  EXPECT_EQ(main_sink->texts().back(), R"([{"id":"id-a","name":"Kitchen","model":"Test TV"}])");
  // An identical resolution sends nothing; a removal sends the shorter list.
  ASSERT_TRUE(daemons[0]->push(service("a._googlecast._tcp.local.", "id-a", "Kitchen", at)));
  ASSERT_TRUE(
      daemons[0]->push(RemovedService{"_googlecast._tcp.local.", "a._googlecast._tcp.local."}));
  // The expected sequence is "[]", the one-device list, "[]". Had the repeated resolution sent a
  // list, the third text would be that list and the comparison below would fail.
  ASSERT_TRUE(main_sink->wait_count(3));
  // The middle text is compared with itself because its content was checked above; the line fixes
  // the count and the two empty lists.
  EXPECT_EQ(main_sink->texts(), (std::vector<std::string>{"[]", main_sink->texts()[1], "[]"}));

  // A second subscription of the same window replaces its channel.
  auto main_again = std::make_shared<Sink>();
  ASSERT_TRUE(cast_devices(*cast, "main", channel(main_again)).ok());
  ASSERT_TRUE(daemons[0]->push(service("b._googlecast._tcp.local.", "id-b", "Den", at)));
  ASSERT_TRUE(main_again->wait_for(listed));
  ASSERT_TRUE(floating->wait_for([](const Json& j) { return j.is_array() && j.size() == 1; }));
  // The replaced channel still has its three messages, although the list with "Den" has gone out
  // to main_again.
  EXPECT_EQ(main_sink->texts().size(), 3u);

  // Unsubscribing an unknown label changes nothing; the last one stops discovery.
  unsubscribe_cast_discovery(*cast, "tray");
  unsubscribe_cast_discovery(*cast, "main");
  EXPECT_TRUE(cast->discovery);
  EXPECT_EQ(daemons[0]->shutdowns, 0);
  // With "floating" still subscribed, the registry stays usable for lookups after "main" has left.
  EXPECT_TRUE(find_cast_device(*cast, "id-b").ok());
  unsubscribe_cast_discovery(*cast, "floating");
  EXPECT_FALSE(cast->discovery);
  EXPECT_EQ(daemons[0]->shutdowns, 1);
  EXPECT_EQ(find_cast_device(*cast, "id-b").error(), "That Cast device is no longer available");

  // A page already gone: the subscription fails and discovery does not stay running.
  auto gone = std::make_shared<Sink>();
  // The sink now refuses deliveries, so the subscription cannot hand over its first list.
  gone->set_alive(false);
  EXPECT_EQ(cast_devices(*cast, "main", channel(gone)).error(), kChannelGoneText);
  EXPECT_FALSE(cast->discovery);
  // Discovery had stopped with its last subscriber, so this attempt made a second daemon, which
  // must be shut down again once the subscription fails.
  ASSERT_EQ(daemons.size(), 2u);
  EXPECT_EQ(daemons[1]->shutdowns, 1);
}

}  // namespace
}  // namespace orvo_desktop::cast::testing
