// Hand-offs from runtime tasks to the main thread: the callable's captures, the result and an
// exception thrown on the main thread all reach the awaiting task intact.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "framework/app.h"

namespace orvo_desktop::framework {
namespace {

// Longer than any in-object buffer, so a capture destroyed twice frees a heap block twice.
const std::string kLong(200, 'x');

// Runs `task` on the runtime and turns the main loop until it has finished; its exception,
// if any, comes back as the outcome.
template <class T>
struct Outcome {
  // Filled only when the task ended without an exception; otherwise error is set.
  std::optional<T> value;
  std::exception_ptr error;
  // Set from inside the callable, so it stays false when the callable never ran.
  bool main_thread_ran = false;
};

class RunOnMainTest : public ::testing::Test {
 protected:
  RunOnMainTest() : app_(runtime_, {"test"}) { runtime_.start(); }
  // This body runs before the members are destroyed, so the runtime is stopped while app_ still
  // exists.
  ~RunOnMainTest() override { runtime_.stop(); }

  // Starts body on the runtime and turns the main loop on the calling thread, which has to keep
  // going for the handed-over callable to run. Taking a plain function instead of a lambda leaves
  // no closure object that would have to outlive the coroutine.
  Outcome<std::string> await_on_runtime(boost::asio::awaitable<void> (*body)(App&, bool&,
                                                                             std::string&)) {
    Outcome<std::string> out;
    // Shared with the completion handler, so the string that body writes through a reference lives
    // until the handler has copied it.
    auto answer = std::make_shared<std::string>();
    bool done = false;
    boost::asio::co_spawn(app_.executor(), body(app_, out.main_thread_ran, *answer),
                          [&, answer](std::exception_ptr e) {
                            if (e)
                              out.error = e;
                            else
                              out.value.emplace(*answer);
                            // done is a plain bool read by the loop below, so it is set through
                            // the main thread and not here. The outcome is stored before this
                            // post, and the post gives the blocking iteration something to wake
                            // for.
                            app_.post_main([&done] { done = true; });
                          });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(done) << "the awaiting task never resumed";
    return out;
  }

  // Declared before app_, which is built from it: members are made in this order and destroyed in
  // reverse.
  Runtime runtime_;
  App app_;
};

boost::asio::awaitable<void> string_capture_to_string(App& app, bool& on_main,
                                                      std::string& answer) {
  std::string captured = kLong;
  // The lambda is a temporary that ends with this statement, while the wait comes later. The
  // operation must therefore own the callable and its captured string.
  auto op = app.run_on_main([&app, &on_main, captured] {
    on_main = app.on_main_thread();
    return captured + "!";
  });
  answer = co_await std::move(op);
}

boost::asio::awaitable<void> void_with_string_capture(App& app, bool& on_main,
                                                      std::string& answer) {
  std::string seen;
  // With no result to return, the callable passes its capture on through seen. The reference holds
  // because this coroutine stays suspended, with seen in its frame, until the callable has run.
  auto op = app.run_on_main([&app, &on_main, &seen, captured = kLong] {
    on_main = app.on_main_thread();
    seen = captured;
  });
  co_await std::move(op);
  answer = seen;
}

boost::asio::awaitable<void> move_only_result(App& app, bool& on_main, std::string& answer) {
  auto op = app.run_on_main([&app, &on_main, captured = kLong] {
    on_main = app.on_main_thread();
    // A unique_ptr cannot be copied, so the result has to be moved the whole way from the main
    // thread to the task.
    return std::make_unique<std::string>(captured);
  });
  std::unique_ptr<std::string> got = co_await std::move(op);
  answer = *got;
}

boost::asio::awaitable<void> move_only_callable(App& app, bool& on_main, std::string& answer) {
  auto owned = std::make_unique<std::string>(kLong);
  // The captured unique_ptr makes the lambda itself move-only, so it could not be kept in a
  // std::function, which needs a copyable callable.
  auto op = app.run_on_main([&app, &on_main, owned = std::move(owned)] {
    on_main = app.on_main_thread();
    return *owned;
  });
  answer = co_await std::move(op);
}

TEST_F(RunOnMainTest, CapturesAndResultsReachTheTaskIntact) {
  struct Case {
    const char* name;
    boost::asio::awaitable<void> (*body)(App&, bool&, std::string&);
    std::string expected;
  };
  const Case cases[] = {
      {"string capture, string result", string_capture_to_string, kLong + "!"},
      {"string capture, no result", void_with_string_capture, kLong},
      {"move-only result", move_only_result, kLong},
      {"move-only callable", move_only_callable, kLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = await_on_runtime(c.body);
    ASSERT_FALSE(out.error);
    // Stops the test before an empty optional would be read below.
    ASSERT_TRUE(out.value);
    EXPECT_EQ(*out.value, c.expected);
    EXPECT_TRUE(out.main_thread_ran);
  }
}

boost::asio::awaitable<void> throws_with_result(App& app, bool& on_main, std::string& answer) {
  // The return type is written out because the body only throws: without it the lambda would
  // return void and repeat the case of throws_without_result.
  auto op = app.run_on_main([&app, &on_main, captured = kLong]() -> std::string {
    on_main = app.on_main_thread();
    throw std::runtime_error("refused: " + captured.substr(0, 3));
  });
  answer = co_await std::move(op);
}

boost::asio::awaitable<void> throws_without_result(App& app, bool& on_main, std::string& answer) {
  auto op = app.run_on_main([&app, &on_main, captured = kLong] {
    on_main = app.on_main_thread();
    throw std::runtime_error("refused: " + captured.substr(0, 3));
  });
  co_await std::move(op);
  // Reached only if the exception got lost; the outcome then has a value and the test fails.
  answer = "resumed without the exception";
}

TEST_F(RunOnMainTest, AnExceptionOnTheMainThreadIsRethrownInTheTask) {
  for (auto* body : {throws_with_result, throws_without_result}) {
    auto out = await_on_runtime(body);
    EXPECT_TRUE(out.main_thread_ran);
    EXPECT_FALSE(out.value);
    ASSERT_TRUE(out.error);
    try {
      std::rethrow_exception(out.error);
    } catch (const std::runtime_error& e) {
      // The three x characters come from the captured string, so this checks the capture as well
      // as the exception. An exception of another type would pass this handler and fail the test.
      EXPECT_STREQ(e.what(), "refused: xxx");
    }
  }
}

TEST_F(RunOnMainTest, BlockingCallFromAnotherThreadGetsTheResultOrTheException) {
  std::optional<std::string> value;
  std::string error;
  bool done = false;
  // The blocking calls need a thread of their own, since the main thread must be free to turn its
  // loop and run what they hand over.
  std::thread worker([&] {
    value = app_.run_on_main_blocking([captured = kLong] { return captured + "?"; });
    try {
      // Declared to return int so that the exception passes through a call that has a result; the
      // call above has already shown the normal return.
      app_.run_on_main_blocking([captured = kLong]() -> int {
        throw std::runtime_error("blocked: " + captured.substr(0, 2));
      });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Posted after both calls, so the loop below ends only when value and error have been written.
    app_.post_main([&done] { done = true; });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(done) << "the blocked thread never resumed";
  // Joined before value and error are read, so that the worker's writes are visible here.
  worker.join();
  EXPECT_EQ(value, kLong + "?");
  EXPECT_EQ(error, "blocked: xx");
}

}  // namespace
}  // namespace orvo_desktop::framework
