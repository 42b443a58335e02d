// The browser against an independent responder, on loopback inside a network namespace of
// this test process's own.
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cast/discovery.h"
#include "cast/mdns.h"
#include "framework/runtime.h"

namespace orvo_desktop::cast {
namespace {

namespace asio = boost::asio;

// The responder: a python child process driven line by line.
class Responder {
 public:
  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", ORVO_CAST_TEST_DIR "/mdns_responder.py", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return read_line() == "ready";
  }
  bool command(const std::string& line) {
    fprintf(to_, "%s\n", line.c_str());
    fflush(to_);
    return read_line() == "ok";
  }
  ~Responder() {
    if (pid_ <= 0) return;
    if (to_) {
      fprintf(to_, "quit\n");
      fclose(to_);
    }
    if (from_) fclose(from_);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  std::string read_line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class Events {
 public:
  void add(BrowseEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<BrowseEvent> events_;
  bool closed_ = false;
};

asio::awaitable<void> collect(BrowseReceiver r, std::shared_ptr<Events> events) {
  for (;;) {
    auto [ec, e] = co_await r->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    events->add(std::move(e));
  }
  events->close();
}

bool run(const char* cmd) { return std::system(cmd) == 0; }

TEST(MdnsBrowser, FollowsAnIndependentResponderOnLoopback) {
  if (unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "cannot make a private network namespace here (needs root)";
  if (!run("ip link set lo up && ip link set lo multicast on && "
           "ip route add 224.0.0.0/4 dev lo"))
    GTEST_SKIP() << "cannot set up multicast on loopback in the namespace";
  if (access("/usr/bin/python3", X_OK) != 0 ||
      !run("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null"))
    GTEST_SKIP() << "python3-zeroconf is not installed";

  Responder responder;
  ASSERT_TRUE(responder.start());

  framework::Runtime runtime;
  runtime.start();
  MdnsTimings timings;
  timings.first_query_interval = std::chrono::milliseconds(200);
  timings.maintenance_tick = std::chrono::milliseconds(100);
  auto daemon = start_mdns_browser(
      runtime.executor(),
      {MdnsInterface{"lo", if_nametoindex("lo"), asio::ip::make_address_v4("127.0.0.1"), false}},
      timings);
  ASSERT_TRUE(daemon) << daemon.error();
  auto receiver = daemon.value()->browse(std::string(kCastServiceType));
  ASSERT_TRUE(receiver) << receiver.error();
  auto events = std::make_shared<Events>();
  asio::co_spawn(runtime.executor(), collect(receiver.value(), events), asio::detached);

  const std::string full = "tv1._googlecast._tcp.local.";
  ASSERT_TRUE(responder.command("add tv1 dev-1 Kitchen 8009 10.9.8.7"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) {
    auto* r = std::get_if<ResolvedService>(&e);
    return r && r->full_name == full;
  }));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) {
    auto* r = std::get_if<ResolvedService>(&e);
    if (!r || r->full_name != full) return false;
    auto d = cast_device_from_service(*r);
    return d && d->id == "dev-1" && d->name == "Kitchen" && d->model == "Test TV" &&
           d->address == asio::ip::tcp::endpoint(asio::ip::make_address("10.9.8.7"), 8009);
  }));

  // A second instance announced later is resolved too.
  ASSERT_TRUE(responder.command("add tv2 dev-2 Den 8010 10.9.8.8"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) {
    auto* r = std::get_if<ResolvedService>(&e);
    return r && r->full_name == "tv2._googlecast._tcp.local." && r->port == 8010;
  }));

  // Withdrawing sends the goodbye.
  ASSERT_TRUE(responder.command("remove tv1"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) {
    auto* r = std::get_if<RemovedService>(&e);
    return r && r->full_name == full && r->service_type == "_googlecast._tcp.local.";
  }));

  daemon.value()->shutdown();
  EXPECT_TRUE(events->wait_closed());
}

}  // namespace
}  // namespace orvo_desktop::cast
