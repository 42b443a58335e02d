/*
 * Drives both ends of a channel that holds only its newest value, with the receiver's waits run as
 * coroutines on a context owned by each test. The tests that wait read the initial value first, so
 * that Newer speaks of a later send.
 */
#include "framework/latest.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace orvo_desktop::framework {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a private context.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  // run() leaves the context stopped once its work is done; without the restart a second wait on
  // the same context would not run.
  ctx.restart();
  return f.get();
}

TEST(LatestChannel, InitialValueIsReadAtOnceAndSendsCollapse) {
  boost::asio::io_context ctx;
  auto [tx, rx] = latest_channel<std::string>(ctx.get_executor(), "first");
  EXPECT_EQ(rx.read(), "first");
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send("v" + std::to_string(i)));
  EXPECT_EQ(run(ctx, rx.wait()), LatestWait::Newer);
  EXPECT_EQ(rx.read(), "v999");  // only the newest; nothing queued up
  // The thousand sends counted as one change, which has been read, so this wait runs its full 10
  // ms.
  EXPECT_EQ(run(ctx, rx.wait(10ms)), LatestWait::TimedOut);
}

TEST(LatestChannel, NewerBeatsGoneAndGoneEndsTheWait) {
  boost::asio::io_context ctx;
  // The pair is kept whole so that each half can be moved into a scope and destroyed at a chosen
  // point.
  auto pair = latest_channel<int>(ctx.get_executor(), 0);
  auto rx = std::move(pair.second);
  (void)rx.read();
  {
    auto tx = std::move(pair.first);
    EXPECT_TRUE(tx.send(7));
  }
  // The last value sent still arrives before the end.
  EXPECT_EQ(run(ctx, rx.wait()), LatestWait::Newer);
  EXPECT_EQ(rx.read(), 7);
  // With 7 already read, the missing sender ends the wait; the five seconds only bound it.
  EXPECT_EQ(run(ctx, rx.wait(5s)), LatestWait::SenderGone);
}

TEST(LatestChannel, WaiterWakesForASendFromAnotherThread) {
  boost::asio::io_context ctx;
  auto [tx, rx] = latest_channel<int>(ctx.get_executor(), 0);
  (void)rx.read();
  std::thread sender([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  EXPECT_EQ(run(ctx, rx.wait(30s)), LatestWait::Newer);
  // The thread uses tx by reference, so it has to end before tx goes out of scope.
  sender.join();
  EXPECT_EQ(rx.read(), 42);
}

TEST(LatestChannel, SendFailsOnceTheReceiverIsGone) {
  boost::asio::io_context ctx;
  auto pair = latest_channel<int>(ctx.get_executor(), 0);
  auto tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace orvo_desktop::framework
