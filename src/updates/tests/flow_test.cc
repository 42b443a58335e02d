// desktop_update's actions, the check task and the schedule against a scripted updater.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "updates/tests/fake_update.h"
#include "updates/tests/recording_page.h"
#include "updates/updates.h"

namespace orvo_desktop::updates {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::recording_channel;
using testing::RecordingPage;
using testing::ScriptedUpdate;

// Polls for work done on the pool's threads. It returns as soon as the predicate holds, so the
// long limit costs time only in a failing test.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The schedule's clock: each wait is recorded and lasts until the test lets it end.
class ManualClock {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    // The timer never expires by itself; it ends when elapse cancels it or the waiting task is
    // aborted.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::duration::max());
    {
      std::lock_guard lock(mutex_);
      // Both lists grow under one lock, so a test that sees the new entry in asked() can count on
      // its timer being in waits_.
      asked_.push_back(d);
      waits_.push_back(timer);
    }
    // as_tuple hands the cancellation back as a value, so a wait ended by elapse returns normally
    // instead of throwing.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Ends the oldest wait still running.
  void elapse() {
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mutex_);
      // at() throws when no wait has been recorded, so tests first wait until asked() has grown.
      // ended_ moves only here: a wait cut short by an abort keeps its place in the order.
      t = waits_.at(ended_++);
    }
    // The cancel is posted to the timer's own executor and not run on the test's thread; the
    // lambda's copy keeps the timer alive until then.
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  // Returns a copy, because the schedule may add a wait on a pool thread while the test is
  // reading.
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> asked_;
  std::vector<std::shared_ptr<asio::steady_timer>> waits_;
  std::size_t ended_ = 0;
};

// Answers each check with whatever `next` returns at that moment, so a test can change the outcome
// between two checks.
class ScriptedUpdater : public Updater {
 public:
  explicit ScriptedUpdater(std::function<CheckOutcome()> next) : next_(std::move(next)) {}
  asio::awaitable<CheckOutcome> check() override { co_return next_(); }

 private:
  std::function<CheckOutcome()> next_;
};

// Runs the real service on a two-thread pool, with the updater, the restart and the schedule's
// clock replaced by fakes. The test's own thread stays outside the pool, so it may block on a
// result.
class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow() { service_ = make_service(); }
  std::shared_ptr<UpdateService> make_service() {
    // This local hides the member of the same name: the caller has to assign the result. Counters,
    // clock and outcome belong to the fixture, so they carry on across services.
    auto service_ = std::make_shared<UpdateService>();
    service_->executor = pool_.get_executor();
    service_->make_updater =
        [this](std::chrono::milliseconds timeout) -> framework::Result<std::shared_ptr<Updater>> {
      // Counted before the build can fail, so builds_ shows attempts.
      ++builds_;
      last_timeout_ = timeout;
      if (!build_ok_) return framework::fail("no updater");
      return std::shared_ptr<Updater>(std::make_shared<ScriptedUpdater>([this] {
        // With no outcome set, a check finds nothing newer.
        return next_outcome_ ? next_outcome_() : CheckOutcome{CheckOutcome::Kind::none, nullptr};
      }));
    };
    service_->restart = [this] { ++restarts_; };
    service_->sleep = [this](std::chrono::milliseconds d) { return clock_.sleep(d); };
    return service_;
  }
  ~UpdateFlow() override {
    // The schedule may be in a wait that never expires by itself. It has to be stopped before
    // join, which waits for the pool's work to finish; joining here also ends that work before the
    // members it uses are destroyed.
    release_update_listener(service_->updates);
    pool_.join();
  }

  // Blocks until the action is done. An empty optional means that the action gave the page no
  // answer, as after an install that restarts.
  std::optional<framework::CommandResult> run(Action action,
                                              std::optional<framework::Channel> ch = {}) {
    return asio::co_spawn(pool_, desktop_update(service_, action, std::move(ch)), asio::use_future)
        .get();
  }
  // Connects a page and returns what it receives.
  std::shared_ptr<RecordingPage> connect_page() {
    auto [page, channel] = recording_channel();
    auto r = run(Action::connect, channel);
    EXPECT_TRUE(r && r->ok());
    return page;
  }
  void offer(const std::string& version, std::optional<std::string> notes,
             std::function<void(ScriptedUpdate&)> script = {}) {
    // Copies the arguments, since checks run after offer has returned, and makes a new update for
    // each check. References captured inside `script` are still references, so those locals must
    // live as long as the checks.
    next_outcome_ = [=] {
      auto u = std::make_unique<ScriptedUpdate>(version, notes);
      if (script) script(*u);
      return CheckOutcome{CheckOutcome::Kind::found, std::move(u)};
    };
  }
  // Drops the payload that connect itself sends, leaving what the action under test published.
  std::vector<std::string> messages_after_first(const RecordingPage& page) {
    auto m = page.messages();
    if (!m.empty()) m.erase(m.begin());
    return m;
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<UpdateService> service_;
  ManualClock clock_;
  // Atomic because the pool's threads count while the test reads. The plain fields below are set
  // while no check is running.
  std::atomic<int> builds_{0};
  std::atomic<int> restarts_{0};
  std::chrono::milliseconds last_timeout_{0};
  bool build_ok_ = true;
  std::function<CheckOutcome()> next_outcome_;
};

// Whole payloads are compared as text, which pins down the order of the keys and the explicit
// nulls as well as the values.
constexpr const char* kIdle =
    R"({"status":"idle","version":null,"notes":null,"progress":null,"message":"Check for a newer version of Orvo."})";
constexpr const char* kChecking =
    R"({"status":"checking","version":null,"notes":null,"progress":null,"message":"Checking for updates…"})";

TEST_F(UpdateFlow, ConnectSendsTheCurrentStateAtOnce) {
  auto page = connect_page();
  EXPECT_EQ(page->messages(), std::vector<std::string>{kIdle});
  EXPECT_TRUE(service_->updates.listener.has_value());
  EXPECT_NE(service_->updates.schedule, nullptr);
}

// A connect that fails, whether for want of a channel or because its page is gone, must not
// disturb the page already connected.
TEST_F(UpdateFlow, ConnectFailuresLeaveListenerAndScheduleAlone) {
  auto first = connect_page();
  auto schedule = service_->updates.schedule;

  auto missing = run(Action::connect);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(), kMissingChannelText);

  auto [gone, channel] = recording_channel();
  gone->gone();
  auto failed = run(Action::connect, channel);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), framework::kChannelGoneText);

  EXPECT_EQ(service_->updates.schedule, schedule);
  {
    // set_update_status expects the mutex to be held, and the schedule's task may be running on
    // the pool.
    std::lock_guard lock(service_->updates.mutex);
    set_update_status(service_->updates, UpdateStatus::error, kCheckFailedText);
  }
  // The idle payload from connect plus this error: the first page still receives changes.
  EXPECT_EQ(first->messages().size(), 2u);  // still the listener
}

// The newest page takes over as listener, while the running schedule is kept so that reloads do
// not multiply the checks.
TEST_F(UpdateFlow, AReloadSwapsTheListenerWithoutASecondSchedule) {
  auto old_page = connect_page();
  auto schedule = service_->updates.schedule;
  auto new_page = connect_page();
  EXPECT_EQ(service_->updates.schedule, schedule);
  // The schedule starts on the pool, so its first wait may be recorded only after connect has
  // returned.
  ASSERT_TRUE(eventually([&] { return clock_.asked().size() == 1; }));
  run(Action::check);
  // Only the payload from its own connect.
  EXPECT_EQ(old_page->messages().size(), 1u);
  EXPECT_EQ(new_page->messages().size(), 3u);  // idle, checking, up to date
  // A second schedule would have asked for a wait of its own.
  EXPECT_EQ(clock_.asked().size(), 1u);
}

// The page still learns that updates are disabled, but neither a listener nor a schedule is
// stored, and a check does not even build an updater.
TEST_F(UpdateFlow, WhileDisabledConnectSendsOnePayloadAndKeepsNothing) {
  service_->updates.status = UpdateStatus::disabled;
  auto page = connect_page();
  EXPECT_EQ(page->messages().size(), 1u);
  EXPECT_NE(page->messages()[0].find(R"("status":"disabled")"), std::string::npos);
  EXPECT_FALSE(service_->updates.listener.has_value());
  EXPECT_EQ(service_->updates.schedule, nullptr);
  run(Action::check);
  EXPECT_EQ(builds_, 0);
}

TEST_F(UpdateFlow, ChecksReportWhatTheyFind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* last;
  } cases[] = {
      {"nothing newer", [&] { next_outcome_ = {}; },
       R"({"status":"idle","version":null,"notes":null,"progress":null,"message":"You’re up to date."})"},
      {"an update with notes", [&] { offer("0.1.29", "### Fixes"); },
       R"({"status":"available","version":"0.1.29","notes":"### Fixes","progress":null,"message":"Orvo 0.1.29 is available."})"},
      {"an update without notes", [&] { offer("0.1.30", std::nullopt); },
       R"({"status":"available","version":"0.1.30","notes":null,"progress":null,"message":"Orvo 0.1.30 is available."})"},
      {"a failed check with nothing known", [&] { next_outcome_ = [] { return CheckOutcome{}; }; },
       R"({"status":"error","version":null,"notes":null,"progress":null,"message":"Could not check for updates. Orvo will try again later."})"},
      {"an updater that cannot be built", [&] { build_ok_ = false; },
       R"({"status":"error","version":null,"notes":null,"progress":null,"message":"Could not check for updates. Orvo will try again later."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that an update found by one case is not still known in the
    // next.
    service_ = make_service();
    // Must precede arrange, which may switch it off again.
    build_ok_ = true;
    c.arrange();
    auto page = connect_page();
    auto r = run(Action::check);
    ASSERT_TRUE(r && r->ok());
    // The answer itself carries nothing; the outcome reaches the page through its channel.
    EXPECT_EQ(r->value(), nullptr);
    // Exactly two payloads per check: first checking, then the result.
    EXPECT_EQ(messages_after_first(*page), (std::vector<std::string>{kChecking, c.last}));
    // Holds for the failed build as well, because the timeout is recorded before the build is
    // refused.
    EXPECT_EQ(last_timeout_, 20s);
    // The fixture's destructor releases only the service it holds at the end, so each earlier one
    // is released here.
    release_update_listener(service_->updates);
  }
}

// A failed check puts the known update back on offer with its usual text. Only a check that
// succeeds and finds nothing clears the version and notes.
TEST_F(UpdateFlow, AFailedCheckKeepsAKnownUpdateOffered) {
  offer("0.2.0", "notes");
  auto page = connect_page();
  run(Action::check);
  next_outcome_ = [] { return CheckOutcome{}; };
  run(Action::check);
  auto m = page->messages();
  EXPECT_EQ(
      m.back(),
      R"({"status":"available","version":"0.2.0","notes":"notes","progress":null,"message":"Orvo 0.2.0 is available."})");
  next_outcome_ = {};
  run(Action::check);  // then nothing is offered any more
  EXPECT_EQ(
      page->messages().back(),
      R"({"status":"idle","version":null,"notes":null,"progress":null,"message":"You’re up to date."})");
}

TEST_F(UpdateFlow, InstallPublishesProgressThenRestarts) {
  offer("0.2.0", std::nullopt, [](ScriptedUpdate& u) {
    // Running totals of 100, 104, 500, 1000 and 1001 out of 1000 give 10, 10, 50, 100 and 100
    // percent. The repeats are not published, so five pieces make three progress payloads.
    u.pieces = {{100, 1000}, {4, 1000}, {396, 1000}, {500, 1000}, {1, 1000}};
  });
  auto page = connect_page();
  run(Action::check);
  // Drops the payloads of connect and check, so the list below starts with the install.
  page->clear();
  auto r = run(Action::install);
  EXPECT_FALSE(r);  // restarting: the page gets no answer
  EXPECT_EQ(restarts_, 1);
  const std::string v = R"("version":"0.2.0","notes":null,)";
  EXPECT_EQ(page->messages(),
            (std::vector<std::string>{
                R"({"status":"downloading",)" + v +
                    R"("progress":null,"message":"Downloading Orvo 0.2.0…"})",
                R"({"status":"downloading",)" + v +
                    R"("progress":10,"message":"Downloading Orvo 0.2.0…"})",
                R"({"status":"downloading",)" + v +
                    R"("progress":50,"message":"Downloading Orvo 0.2.0…"})",
                R"({"status":"downloading",)" + v +
                    R"("progress":100,"message":"Downloading Orvo 0.2.0…"})",
                R"({"status":"installing",)" + v +
                    R"("progress":null,"message":"Installing and restarting…"})",
                R"({"status":"installing",)" + v + R"("progress":null,"message":"Restarting…"})",
            }));
}

TEST_F(UpdateFlow, WithoutATotalLengthNoProgressIsPublished) {
  // A total of 0 is treated like a missing one: no percentage can be worked out from it.
  for (std::optional<std::uint64_t> total :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    release_update_listener(service_->updates);
    service_ = make_service();  // the last install ended restarting
    offer("0.2.0", "n", [total](ScriptedUpdate& u) { u.pieces = {{10, total}, {10, total}}; });
    auto page = connect_page();
    run(Action::check);
    page->clear();
    run(Action::install);
    auto m = page->messages();
    // Downloading, installing and restarting; the two pieces add nothing.
    ASSERT_EQ(m.size(), 3u);
    for (const auto& text : m) EXPECT_NE(text.find(R"("progress":null)"), std::string::npos);
  }
}

// Covers a failure before the download is complete and one after it. In both cases the update
// returns to available, with a message that tells of the failure.
TEST_F(UpdateFlow, AFailedInstallOffersTheSameUpdateAgain) {
  for (bool after_download : {false, true}) {
    SCOPED_TRACE(after_download ? "signature or install" : "download");
    ScriptedUpdate* script = nullptr;
    offer("0.2.0", "n", [&](ScriptedUpdate& u) {
      // The service keeps this same object as its pending update, so the pointer can still be read
      // after the first install fails.
      script = &u;
      u.pieces = {{10, 100}};
      (after_download ? u.install_ok : u.download_ok) = false;
    });
    auto page = connect_page();
    run(Action::check);
    auto r = run(Action::install);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(
        page->messages().back(),
        R"({"status":"available","version":"0.2.0","notes":"n","progress":null,"message":"The update could not be installed. Check your connection and try again."})");
    EXPECT_EQ(restarts_, 0);
    run(Action::install);  // the update was pending again: a second install downloads again
    // One object counted both installs, so the failed update was put back and not replaced by
    // another check.
    EXPECT_EQ(script->installs, 2);
  }
}

// Holds an install in the middle of its download, then tries a direct check, a detached check and
// a second install. None may publish a payload or build an updater.
TEST_F(UpdateFlow, ChecksAndInstallsDoNothingWhileADownloadRuns) {
  std::promise<void> downloading;
  std::shared_ptr<asio::steady_timer> hold;
  offer("0.2.0", std::nullopt, [&](ScriptedUpdate& u) {
    u.during = [&]() -> asio::awaitable<void> {
      hold = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::duration::max());
      // Set after `hold` is assigned, so the test's thread can use the timer once the future is
      // ready.
      downloading.set_value();
      co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    // The held install is to end in a failure, so the test finishes without a restart.
    u.install_ok = false;
  });
  auto page = connect_page();
  run(Action::check);
  const int builds = builds_;
  // Not waited for here: the install has to stay under way while the other actions run.
  auto install =
      asio::co_spawn(pool_, desktop_update(service_, Action::install, {}), asio::use_future);
  // From here on the update has been taken and the downloading payload is already counted in
  // `before`.
  downloading.get_future().wait();
  const auto before = page->messages().size();
  run(Action::check);
  start_update_check(service_);
  // The second install answers at once instead of waiting for the first.
  EXPECT_TRUE(run(Action::install)->ok());
  std::this_thread::sleep_for(50ms);  // the detached check had its chance to run
  EXPECT_EQ(page->messages().size(), before);
  EXPECT_EQ(builds_, builds);
  asio::post(hold->get_executor(), [hold] { hold->cancel(); });
  // The script refers to locals of this test, so the install must finish before they go out of
  // scope.
  install.get();
}

TEST_F(UpdateFlow, TheScheduleChecksAfter15SecondsThenHourly) {
  auto page = connect_page();
  ASSERT_TRUE(eventually([&] { return clock_.asked().size() == 1; }));
  EXPECT_EQ(clock_.asked()[0], 15s);
  // Connecting alone does not check; the first wait has to end first.
  EXPECT_EQ(builds_, 0);
  for (int hour = 1; hour <= 2; ++hour) {
    clock_.elapse();
    // Each ended wait leads to one check, so the count of builds equals the number of rounds.
    ASSERT_TRUE(eventually([&] { return builds_ == hour; }));
    // The next wait must be recorded before its length is read and before the next round ends it.
    ASSERT_TRUE(
        eventually([&] { return clock_.asked().size() == static_cast<std::size_t>(hour) + 1; }));
    EXPECT_EQ(clock_.asked().back(), 3600s);
  }
}

TEST_F(UpdateFlow, ReleasingTheListenerInTheFirstWaitMeansNoCheck) {
  auto page = connect_page();
  ASSERT_TRUE(eventually([&] { return clock_.asked().size() == 1; }));
  release_update_listener(service_->updates);
  // That nothing happens can only be shown by leaving the pool time to do it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(builds_, 0);
  // An abort must end the schedule, not just the wait: going on would have asked for an hourly
  // wait.
  EXPECT_EQ(clock_.asked().size(), 1u);
  EXPECT_EQ(page->messages().size(), 1u);
  // A new "main" starts a new schedule, with its own first wait.
  auto again = connect_page();
  // The clock is shared with the stopped schedule, whose wait is entry 0; the new schedule's first
  // wait is entry 1.
  ASSERT_TRUE(eventually([&] { return clock_.asked().size() == 2; }));
  EXPECT_EQ(clock_.asked()[1], 15s);
}

}  // namespace
}  // namespace orvo_desktop::updates
