/*
 * Drives real Cast sessions against a scripted TLS receiver and compares what both sides saw with
 * exact expected lists. A test starts a FakeReceiver with a coroutine script, announces its
 * endpoint under a device id, and then connects by that id, so the announcement has to come first.
 * The script plays the receiver's half of the conversation while the test sends, disconnects or
 * just waits. Session events collect in a shared sink, and the frames the sender wrote collect in
 * the receiver. The parameterized suites repeat one test body over TLS versions and over a table
 * of ways a session can end.
 */
#include <gtest/gtest.h>

#include "cast/tests/cast_test_support.h"

namespace orvo_desktop::cast::testing {
namespace {

using Sink = RecordingSink;

// Heartbeats are left out because their number depends on timing; what remains can be compared as
// one exact, ordered list.
std::vector<std::pair<std::string, std::string>> sent_to_receiver(const FakeReceiver& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : r.received())
    if (m.namespace_ != kHeartbeatNamespace) out.emplace_back(m.destination_id, m.payload_utf8);
  return out;
}

class CastSession : public CastHarness, public ::testing::WithParamInterface<int> {};

TEST_P(CastSession, LaunchesRelaysBothWaysAndStopsInOrder) {
  FakeReceiver receiver(
      [](FakeConn& c) -> asio::awaitable<void> {
        const bool launched = co_await c.launch();
        if (!launched) co_return;
        const bool hello = co_await c.expect(kOrvoNamespace, "hello");
        if (!hello) co_return;
        // A receiver's own PING is answered to its source, whatever its destination.
        co_await c.send("peer-7", "nobody", kHeartbeatNamespace, R"({"type":"PING"})");
        const bool ponged = co_await c.expect(kHeartbeatNamespace, "PONG");
        if (!ponged) co_return;
        // Right namespace and destination, but the source is not the app's transport t-1. It goes
        // out before the accepted message, so if it were relayed it would show up first in the
        // event list.
        co_await c.send("someone-else", "sender-orvo", kOrvoNamespace, R"({"type":"ignored"})");
        // The payload is not parsed on the way: it reaches the page as a plain JSON string in
        // "data".
        co_await c.send("t-1", "sender-orvo", kOrvoNamespace, "not json, passed as is");
        co_await c.drain();
      },
      GetParam());
  announce("dev-1", "Living Room", receiver.endpoint());
  auto events = std::make_shared<Sink>();
  auto r = connect("dev-1", events);
  ASSERT_TRUE(r.ok()) << r.error();
  // Compared as text, so the order of the keys is fixed too.
  EXPECT_EQ(r.value().dump(),
            R"({"sessionId":"s-1","deviceId":"dev-1","deviceName":"Living Room"})");

  // The script waits for this message before it sends its PING, so without it no message event
  // would ever arrive.
  ASSERT_TRUE(send(R"({"type":"hello"})").ok());
  // Disconnecting before this event could cut off the relayed message. Its arrival also means the
  // PONG has been received, because the script sends nothing on the app namespace until then.
  ASSERT_TRUE(events->wait_for([](const Json& j) { return j.value("type", "") == "message"; }))
      << ::testing::PrintToString(events->texts()) << " receiver saw " << [&] {
           // Runs only when the assertion fails, since gtest evaluates the streamed operands just
           // for the failure message.
           std::string all;
           for (const auto& m : receiver.received()) all += m.payload_utf8 + " ";
           return all;
         }();
  EXPECT_TRUE(cast_disconnect(*cast).ok());
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->messages(),
            (std::vector<Json>{{{"type", "message"}, {"data", "not json, passed as is"}},
                               closed("stopped")}));
  // The closed event can come before the receiver has read the last frames; the recorded list is
  // examined only after the script has finished.
  ASSERT_TRUE(receiver.wait_done());

  // If no PONG was recorded, the empty message returned here makes the checks on its ids fail.
  const auto pong = [&] {
    for (const auto& m : receiver.received())
      if (m.payload_utf8 == R"({"type":"PONG"})") return m;
    return CastMessage{};
  }();
  EXPECT_EQ(pong.destination_id, "peer-7");
  EXPECT_EQ(pong.source_id, "sender-orvo");
  EXPECT_FALSE(receiver.saw_server_name());
  EXPECT_EQ(receiver.negotiated_version(), GetParam() ? GetParam() : TLS1_3_VERSION);

  using P = std::pair<std::string, std::string>;
  // The order matters: a CONNECT opens each channel before anything else is sent on it, and the
  // stop runs from the inside out, with STOP first, then the app's channel, then the platform's.
  // Request ids count up from 1 across LAUNCH and STOP.
  EXPECT_EQ(sent_to_receiver(receiver),
            (std::vector<P>{
                {"receiver-0", R"({"type":"CONNECT"})"},
                {"receiver-0", R"({"appId":"7C3E90B1","requestId":1,"type":"LAUNCH"})"},
                {"t-1", R"({"type":"CONNECT"})"},
                {"t-1", R"({"type":"hello"})"},
                {"receiver-0", R"({"requestId":2,"sessionId":"s-1","type":"STOP"})"},
                {"t-1", R"({"type":"CLOSE"})"},
                {"receiver-0", R"({"type":"CLOSE"})"},
            }));
  // Goes over the unfiltered list, so heartbeats are held to the same source id.
  for (const auto& m : receiver.received()) EXPECT_EQ(m.source_id, "sender-orvo");
  // The slot is empty again.
  EXPECT_EQ(send("{}").error(), "Not casting");
}

// A receiver that reads the stop messages and then says nothing, not even its own close
// notification: the session still ends at once, at the real shutdown limit, having sent a
// clean close notification.
TEST_F(CastHarness, StopDoesNotWaitForTheReceiversCloseNotification) {
  // Short limits except for two. The shutdown limit is the default one, as that is what is being
  // measured, and silence is raised to 30 s so that it cannot end the session within the 10 s the
  // test waits.
  CastTimings t = short_timings();
  t.shutdown = CastTimings{}.shutdown;
  t.silence = std::chrono::seconds(30);
  make_cast(t);
  // Declared before the receiver, whose script holds a reference to it, so it is destroyed after
  // the receiver.
  std::promise<boost::system::error_code> end_seen;
  auto seen = end_seen.get_future();
  FakeReceiver receiver([&end_seen](FakeConn& c) -> asio::awaitable<void> {
    const bool launched = co_await c.launch();
    if (!launched) co_return;
    const bool stop = co_await c.expect(kReceiverNamespace, "STOP");
    // The two CLOSE messages share a namespace and are told apart by order alone: the app's
    // channel first, then the platform's.
    const bool app_close = stop && co_await c.expect(kConnectionNamespace, "CLOSE");
    const bool platform_close = app_close && co_await c.expect(kConnectionNamespace, "CLOSE");
    if (!platform_close) co_return;
    char byte;
    // No more messages are due, so this read finishes with the end of the stream. The tuple form
    // hands over the error as a value instead of throwing it.
    auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(&byte, 1),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)n;
    end_seen.set_value(ec);
    // Silent from here on, with the connection open, until the test is over.
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::minutes(1));
    // One minute outlasts the 10 s and 5 s waits below, so the script cannot close the connection
    // early and let the test pass for the wrong reason.
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  announce("dev-1", "TV", receiver.endpoint());
  auto events = std::make_shared<Sink>();
  ASSERT_TRUE(connect("dev-1", events).ok());
  ASSERT_TRUE(cast_disconnect(*cast).ok());
  ASSERT_TRUE(events->wait_closed(std::chrono::seconds(10)))
      << "the stop waited for the receiver's close notification";
  EXPECT_EQ(events->messages(), std::vector<Json>{closed("stopped")});
  // The wait is bounded because a script that gave up early never sets the promise.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A TLS end of stream, not a bare TCP one.
  EXPECT_EQ(seen.get(), asio::error::eof);
}

// With 0 no version is forced and the test expects TLS 1.3; the other values must be negotiated
// exactly.
INSTANTIATE_TEST_SUITE_P(TlsVersions, CastSession,
                         ::testing::Values(0, TLS1_2_VERSION, TLS1_3_VERSION));

// How a session ends when the receiver does one thing after the launch request.
struct EndCase {
  // Also becomes the gtest name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Script script;
  const char* connect_error;  // nullptr: cast_connect succeeds
  // Text of the closed event, which is sent even when connecting failed.
  const char* reason;
};

// Built outside the coroutines: brace lists inside them trip the compiler.
Bytes oversized_length() { return Bytes{0x00, 0x10, 0x00, 0x01}; }
// Both frames have a correct length prefix but a body that cannot be accepted, so the reader can
// skip them and stay in step with the stream.
Bytes garbage_frames() {
  // 0x0D is field 1 with wire type 5 (1 << 3 | 5), followed by its four bytes.
  Bytes a = cast_frame(Bytes{0x0D, 1, 2, 3, 4});              // a fixed32 field
  // 0x12 is field 2, length-delimited, with two bytes. 0xC3 starts a two-byte sequence, but 0x28
  // is not a continuation byte.
  const Bytes b = cast_frame(Bytes{0x12, 0x02, 0xC3, 0x28});  // source id not UTF-8
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// 0x0B is field 1 with wire type 3, the start of a group that never ends.
Bytes group_frame() { return cast_frame(Bytes{0x0B}); }

std::vector<EndCase> end_cases() {
  const std::string status_other =
      R"({"type":"RECEIVER_STATUS","status":{"applications":[{"appId":"OTHER","transportId":"x"}]}})";
  return {
      {"close_from_platform_before_launch",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         co_await c.send("receiver-0", "sender-orvo", kConnectionNamespace, R"({"type":"CLOSE"})");
         co_await c.drain();
       },
       "The Cast device ended the session", "The Cast device ended the session"},
      {"close_from_transport",
       [](FakeConn& c) -> asio::awaitable<void> {
         const bool launched = co_await c.launch();
         if (!launched) co_return;
         // A CLOSE from anyone else is ignored.
         co_await c.send("stranger", "sender-orvo", kConnectionNamespace, R"({"type":"CLOSE"})");
         co_await c.send("t-1", "sender-orvo", kConnectionNamespace, R"({"type":"CLOSE"})");
         co_await c.drain();
       },
       nullptr, "The Cast device ended the session"},
      {"another_app_took_over",
       [status_other](FakeConn& c) -> asio::awaitable<void> {
         // Before the transport is known a foreign status is ignored; after, it ends it.
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         // Ignored, as are the next two: an empty application list, and the right app without a
         // transportId. Only the fourth status completes the launch.
         co_await c.send("receiver-0", "*", kReceiverNamespace, status_other);
         co_await c.send("receiver-0", "*", kReceiverNamespace,
                         R"({"type":"RECEIVER_STATUS","status":{"applications":[]}})");
         co_await c.send(
             "receiver-0", "*", kReceiverNamespace,
             R"({"type":"RECEIVER_STATUS","status":{"applications":[{"appId":"7C3E90B1","sessionId":"s"}]}})");
         co_await c.send(
             "receiver-0", "*", kReceiverNamespace,
             R"({"type":"RECEIVER_STATUS","status":{"applications":[{"appId":"7C3E90B1","sessionId":"s","transportId":"t-1"}]}})");
         // Once the sender has joined the transport, the same foreign status means a takeover.
         co_await c.expect(kConnectionNamespace, "CONNECT");
         co_await c.send("receiver-0", "*", kReceiverNamespace, status_other);
         co_await c.drain();
       },
       nullptr, "Another app took over the Cast device"},
      {"launch_error_with_reason",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         co_await c.send("receiver-0", "*", kReceiverNamespace,
                         R"({"type":"LAUNCH_ERROR","reason":"NOT_FOUND"})");
         co_await c.drain();
       },
       "The Cast device could not open Orvo (NOT_FOUND)",
       "The Cast device could not open Orvo (NOT_FOUND)"},
      {"launch_error_without_reason",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         // The reason is a number, not a string, so the error text falls back to the message type.
         co_await c.send("receiver-0", "*", kReceiverNamespace,
                         R"({"type":"LAUNCH_ERROR","reason":7})");
         co_await c.drain();
       },
       "The Cast device could not open Orvo (LAUNCH_ERROR)",
       "The Cast device could not open Orvo (LAUNCH_ERROR)"},
      {"invalid_request",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         co_await c.send("receiver-0", "*", kReceiverNamespace, R"({"type":"INVALID_REQUEST"})");
         co_await c.drain();
       },
       "The Cast device could not open Orvo (INVALID_REQUEST)",
       "The Cast device could not open Orvo (INVALID_REQUEST)"},
      {"silence", [](FakeConn& c) -> asio::awaitable<void> { co_await c.drain(); },
       "Lost connection to the Cast device", "Lost connection to the Cast device"},
      {"oversized_frame",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         // The prefix reads 0x00100001, or 1,048,577 bytes, one more than 1 MiB. No body follows,
         // so the session has to end on the length alone; waiting for the body would end in the
         // lost connection text instead.
         co_await c.send_raw(oversized_length());
         co_await c.drain();
       },
       "The Cast device closed the connection", "The Cast device closed the connection"},
      {"peer_closes",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         // Returning ends the script and with it the connection, while the sender still waits for
         // its launch answer.
         co_return;
       },
       "The Cast device closed the connection", "The Cast device closed the connection"},
      {"garbage_between_good_frames",
       [](FakeConn& c) -> asio::awaitable<void> {
         co_await c.expect(kReceiverNamespace, "LAUNCH");
         co_await c.send_raw(garbage_frames());
         const bool launched = co_await c.launch_status();
         if (!launched) co_return;
         co_await c.send_raw(group_frame());
         // Ending with this CLOSE's reason shows that the bad frames before it did not break the
         // session.
         co_await c.send("t-1", "sender-orvo", kConnectionNamespace, R"({"type":"CLOSE"})");
         co_await c.drain();
       },
       nullptr, "The Cast device ended the session"},
  };
}

// Found by gtest through argument-dependent lookup; without it a failing case would be printed as
// raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CastSessionEnds : public CastHarness, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CastSessionEnds, EndsWithOneClosedEventAndAnswersTheStart) {
  const EndCase& c = GetParam();
  FakeReceiver receiver(c.script);
  announce("dev-1", "TV", receiver.endpoint());
  auto events = std::make_shared<Sink>();
  auto r = connect("dev-1", events);
  if (c.connect_error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.connect_error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
  }
  ASSERT_TRUE(events->wait_closed());
  // No later event follows the closed one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The whole list is compared, so a second closed event or a stray message fails the test.
  EXPECT_EQ(events->messages(), std::vector<Json>{closed(c.reason)});
  EXPECT_EQ(send("{}").error(), "Not casting");
}

INSTANTIATE_TEST_SUITE_P(Receivers, CastSessionEnds, ::testing::ValuesIn(end_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo_desktop::cast::testing
