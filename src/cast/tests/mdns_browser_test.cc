// The browser against an independent responder, on loopback inside a network namespace of
// this test process's own.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cast/discovery.h"
#include "cast/mdns.h"
#include "framework/runtime.h"

namespace orvo_desktop::cast {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The responder: a python child process driven line by line.
class Responder {
 public:
  bool start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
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
  // Ends the responder at once, as a power cut would: no goodbye is sent.
  void kill_abruptly() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    to_ = from_ = nullptr;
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
  std::vector<BrowseEvent> snapshot() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  // Waits until the events so far, taken together, satisfy `pred`.
  template <class Pred>
  bool wait_list(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(std::as_const(events_)); });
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

// A browse of the Cast service type on a runtime of its own, its events collected.
struct Browse {
  Browse(MdnsInterfaceProvider interfaces, MdnsTimings timings) {
    runtime.start();
    auto d = start_mdns_browser(runtime.executor(), std::move(interfaces), std::move(timings));
    if (!d) {
      error = d.error();
      return;
    }
    daemon = d.value();
    auto receiver = daemon->browse(std::string(kCastServiceType));
    if (!receiver) {
      error = receiver.error();
      return;
    }
    asio::co_spawn(runtime.executor(), collect(receiver.value(), events), asio::detached);
  }
  // Shuts the browser down; true once its events have ended.
  bool stop() {
    daemon->shutdown();
    return events->wait_closed();
  }
  framework::Runtime runtime;
  MdnsDaemonPtr daemon;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::string error;  // why the browse could not start
};

// The browser's clock, moved by the test.
class ManualClock {
 public:
  MdnsClock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(MdnsClock::duration d) { offset_ += std::chrono::nanoseconds(d).count(); }

 private:
  const MdnsClock::time_point base_ = MdnsClock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Questions repeated within a fraction of a second, on the real clock.
MdnsTimings quick_timings() {
  MdnsTimings timings;
  timings.first_query_interval = std::chrono::milliseconds(200);
  timings.maintenance_tick = std::chrono::milliseconds(100);
  return timings;
}

// The real query intervals, on the test's clock, looked at every 2 ms of real time.
MdnsTimings timings_on(const std::shared_ptr<ManualClock>& clock) {
  MdnsTimings timings;
  timings.maintenance_tick = std::chrono::milliseconds(2);
  timings.clock = [clock] { return clock->now(); };
  return timings;
}

// A network namespace of this process's own with multicast on loopback; false (and the
// reason) when this machine does not allow one.
std::optional<std::string> private_network() {
  if (unshare(CLONE_NEWNET) != 0)
    return "cannot make a private network namespace here (needs root)";
  if (!run("ip link set lo up && ip link set lo multicast on && "
           "ip route add 224.0.0.0/4 dev lo"))
    return "cannot set up multicast on loopback in the namespace";
  return std::nullopt;
}

// The private network with python3-zeroconf available to announce in it; the reason when not.
std::optional<std::string> zeroconf_network() {
  if (auto why = private_network()) return why;
  if (access("/usr/bin/python3", X_OK) != 0 ||
      !run("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null"))
    return "python3-zeroconf is not installed";
  return std::nullopt;
}

std::vector<MdnsInterface> loopback_only() {
  return {{"lo", if_nametoindex("lo"), asio::ip::make_address_v4("127.0.0.1"), false}};
}

// Wire form of a response, without name compression.
std::vector<std::uint8_t> response_bytes(const std::vector<MdnsRecord>& records) {
  std::vector<std::uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out[7] = static_cast<std::uint8_t>(records.size());
  auto u16 = [&](std::vector<std::uint8_t>& to, unsigned v) {
    to.push_back(static_cast<std::uint8_t>(v >> 8));
    to.push_back(static_cast<std::uint8_t>(v));
  };
  for (const auto& r : records) {
    put_dns_name(out, r.name);
    u16(out, r.type);
    u16(out, (r.cache_flush ? 0x8000 : 0) | 1);
    u16(out, r.ttl >> 16);
    u16(out, r.ttl & 0xFFFF);
    std::vector<std::uint8_t> data;
    if (r.type == dns_type::PTR) {
      put_dns_name(data, r.target);
    } else if (r.type == dns_type::SRV) {
      u16(data, 0);
      u16(data, 0);
      u16(data, r.port);
      put_dns_name(data, r.target);
    } else if (r.type == dns_type::TXT) {
      for (const auto& t : r.txt) {
        data.push_back(static_cast<std::uint8_t>(t.size()));
        data.insert(data.end(), t.begin(), t.end());
      }
    } else if (r.address->is_v4()) {
      const auto b = r.address->to_v4().to_bytes();
      data.assign(b.begin(), b.end());
    } else {
      const auto b = r.address->to_v6().to_bytes();
      data.assign(b.begin(), b.end());
    }
    u16(out, static_cast<unsigned>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

MdnsRecord record(std::string name, std::uint16_t type, std::uint32_t ttl) {
  MdnsRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = type != dns_type::PTR;
  return r;
}

// Another host on a link: it hears what is multicast there, asks, and answers.
class Link {
 public:
  explicit Link(asio::ip::address_v4 local) : socket_(io_, udp::v4()) {
    socket_.set_option(udp::socket::reuse_address(true));
    int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
    socket_.set_option(asio::ip::multicast::join_group(group(), local));
    socket_.set_option(asio::ip::multicast::outbound_interface(local));
    timeval limit{0, 100 * 1000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const std::vector<std::uint8_t>& packet) {
    socket_.send_to(asio::buffer(packet), udp::endpoint(group(), 5353));
  }
  // The next packet heard by `until` that satisfies `pred`; each one heard before it is
  // handed to `seen` (when given).
  template <class Pred>
  std::optional<MdnsPacket> next(Pred pred, std::chrono::steady_clock::time_point until,
                                 const std::function<void(const MdnsPacket&)>& seen = {}) {
    while (std::chrono::steady_clock::now() < until) {
      std::uint8_t buf[9000];
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto p = parse_mdns_packet(std::span(buf, static_cast<std::size_t>(n)));
      if (!p) continue;
      if (pred(*p)) return p;
      if (seen) seen(*p);
    }
    return std::nullopt;
  }
  // Hands every packet already heard to `seen`.
  void drain(const std::function<void(const MdnsPacket&)>& seen) {
    std::uint8_t buf[9000];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      if (auto p = parse_mdns_packet(std::span(buf, static_cast<std::size_t>(n)))) seen(*p);
    }
  }
  // Waits for a question for that name and type.
  bool asked(std::string_view name, std::uint16_t type, std::chrono::seconds limit) {
    const auto question = [&](const MdnsPacket& p) {
      return !p.response && std::any_of(p.questions.begin(), p.questions.end(), [&](auto& q) {
        return q.type == type && dns_name_equal(q.name, name);
      });
    };
    return next(question, std::chrono::steady_clock::now() + limit).has_value();
  }

 private:
  static asio::ip::address_v4 group() { return asio::ip::make_address_v4("224.0.0.251"); }
  asio::io_context io_;
  udp::socket socket_;
};

// A complete announcement of a service of the test's own, which the browser resolves the
// moment it reads it: by then it has applied every packet it read before on that socket,
// and reported every event they caused.
std::vector<std::uint8_t> marker_announcement(const std::string& instance, const std::string& ip,
                                              std::uint32_t ttl = 120) {
  const std::string full = instance + "." + std::string(kCastServiceType);
  auto ptr = record(std::string(kCastServiceType), dns_type::PTR, 4500);
  ptr.target = full;
  auto srv = record(full, dns_type::SRV, ttl);
  srv.target = instance + ".local.";
  srv.port = 8009;
  auto txt = record(full, dns_type::TXT, 4500);
  txt.txt = {"id=" + instance, "fn=Marker"};
  auto a = record(instance + ".local.", dns_type::A, ttl);
  a.address = asio::ip::make_address(ip);
  return response_bytes({ptr, srv, txt, a});
}

bool resolves(const BrowseEvent& e, std::string_view full_name) {
  auto* r = std::get_if<ResolvedService>(&e);
  return r && r->full_name == full_name;
}
bool removes(const BrowseEvent& e, std::string_view full_name) {
  auto* r = std::get_if<RemovedService>(&e);
  return r && r->full_name == full_name;
}

TEST(MdnsBrowser, FollowsAnIndependentResponderOnLoopback) {
  if (auto why = zeroconf_network()) GTEST_SKIP() << *why;

  Responder responder;
  ASSERT_TRUE(responder.start());

  Browse browse(loopback_only, quick_timings());
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;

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

  EXPECT_TRUE(browse.stop());
}

// A responder announcing every record with a lifetime of 120 s, browsed for an hour of the
// browser's time: the device never goes missing, because each record is asked for again
// before it runs out. The test moves the browser's clock a second at a time, and stops it
// whenever the browser has asked about the device until the responder has answered (it
// waits up to 120 ms before some answers and sends a record at most once a second), so
// that however slowly the machine runs, the answers arrive in time.
TEST(MdnsBrowser, KeepsAServiceWithShortLifetimesListedForAnHour) {
  if (auto why = zeroconf_network()) GTEST_SKIP() << *why;
  Responder responder;
  ASSERT_TRUE(responder.start());

  auto clock = std::make_shared<ManualClock>();
  Browse browse(loopback_only, timings_on(clock));
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;
  Link link(asio::ip::make_address_v4("127.0.0.1"));

  const std::string full = "tv1._googlecast._tcp.local.";
  ASSERT_TRUE(responder.command("add tv1 dev-1 Kitchen 8009 10.9.8.7 120"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return resolves(e, full); }));

  // What the browser asked about the device and the responder has not answered yet.
  std::set<std::pair<std::string, std::uint16_t>> pending;
  const auto about_device = [&](const std::string& name) {
    return dns_name_equal(name, full) || dns_name_equal(name, "tv1.local.") ||
           dns_name_equal(name, kCastServiceType);
  };
  const auto follow = [&](const MdnsPacket& p) {
    if (!p.response) {
      for (const auto& q : p.questions)
        if (about_device(q.name)) pending.insert({dns_name_key(q.name), q.type});
      return;
    }
    for (const auto& r : p.records) pending.erase({dns_name_key(r.name), r.type});
  };
  // A clock marker: a service whose records last a second. The browser reports it removed
  // from the look at its cache that finds the clock moved on, together with anything else
  // that look removes, the device's name sorting before the marker's.
  const std::string marker = "zzclock._googlecast._tcp.local.";
  const auto count = [&](auto&& pred) {
    return [&, pred](const std::vector<BrowseEvent>& all) {
      return static_cast<int>(std::count_if(all.begin(), all.end(), pred));
    };
  };
  const auto marker_listed = count([&](const BrowseEvent& e) { return resolves(e, marker); });
  const auto marker_removed = count([&](const BrowseEvent& e) { return removes(e, marker); });
  for (int second = 0; second < 3600; ++second) {
    // The clock runs at most about 80 times faster than real time, so that a record is never
    // asked for again within the second in which the responder may not repeat it.
    const auto step_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(12);
    link.send(marker_announcement("zzclock", "127.0.0.9", 1));
    ASSERT_TRUE(
        events->wait_list([&](const auto& all) { return marker_listed(all) == second + 1; }));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(
        events->wait_list([&](const auto& all) { return marker_removed(all) == second + 1; }));
    ASSERT_FALSE(events->wait([&](const BrowseEvent& e) { return removes(e, full); },
                              std::chrono::milliseconds(0)))
        << "reported removed after " << second + 1 << " s";
    // The questions of that look are out; the clock waits for their answers.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    link.drain(follow);
    while (!pending.empty() && std::chrono::steady_clock::now() < until)
      link.next([](const MdnsPacket&) { return false; },
                std::chrono::steady_clock::now() + std::chrono::milliseconds(100), follow);
    ASSERT_TRUE(pending.empty()) << "the responder did not answer " << pending.begin()->first
                                 << " (" << pending.begin()->second << ")";
    std::this_thread::sleep_until(step_end);
  }
  // The browse is still live: the goodbye is heard.
  ASSERT_TRUE(responder.command("remove tv1"));
  EXPECT_TRUE(events->wait([&](const BrowseEvent& e) { return removes(e, full); }));
  EXPECT_TRUE(browse.stop());
}

// python3-zeroconf announcing with its usual lifetimes (the SRV and address records for
// 120 s, the PTR and TXT records for 75 minutes), then killed: no goodbye is sent. On the
// browser's clock the device stays listed until its SRV and address records run out after
// the refresh questions went unanswered, is reported removed then, and is listed again when
// a responder announces it anew.
TEST(MdnsBrowser, AKilledRespondersDeviceIsRemovedWhenItsRecordsRunOut) {
  if (auto why = zeroconf_network()) GTEST_SKIP() << *why;
  auto clock = std::make_shared<ManualClock>();
  Browse browse(loopback_only, timings_on(clock));
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;

  const std::string full = "tv1._googlecast._tcp.local.";
  const auto listed_times = [&](const std::vector<BrowseEvent>& all) {
    return std::count_if(all.begin(), all.end(), [&](const auto& e) { return resolves(e, full); });
  };
  {
    Responder responder;
    ASSERT_TRUE(responder.start());
    ASSERT_TRUE(responder.command("add tv1 dev-1 Kitchen 8009 10.9.8.7"));
    ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return resolves(e, full); }));
    responder.kill_abruptly();
  }
  // The browser's clock has stood still since: every record was heard at this time.
  const auto heard = clock->now();
  Link link(asio::ip::make_address_v4("127.0.0.1"));

  // A second before the SRV record ends the browser has asked for it again, unanswered; the
  // device is still listed once the browser has read what the test announces after that.
  clock->advance(std::chrono::seconds(119));
  ASSERT_TRUE(link.asked(full, dns_type::SRV, std::chrono::seconds(15)))
      << "the SRV record was not asked for before it ran out";
  const std::string marker = "marker1._googlecast._tcp.local.";
  link.send(marker_announcement("marker1", "127.0.0.9"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return resolves(e, marker); }));
  EXPECT_FALSE(events->wait([&](const BrowseEvent& e) { return removes(e, full); },
                            std::chrono::milliseconds(0)))
      << "removed before its records ran out";

  // Past the end of the SRV and address records: removed, while its PTR record would have
  // kept it listed for 75 minutes.
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return removes(e, full); }))
      << "not removed "
      << std::chrono::duration_cast<std::chrono::seconds>(clock->now() - heard).count()
      << " s after its records were heard";

  // Switched on again, it is listed again.
  Responder again;
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(again.command("add tv1 dev-1 Kitchen 8009 10.9.8.7"));
  ASSERT_TRUE(events->wait_list([&](const auto& all) { return listed_times(all) == 2; }))
      << "not listed again after it announced itself";
  EXPECT_TRUE(browse.stop());
}

// A host on the link announcing 300 services, all of which resolve, and then a device: the
// device is listed at once, the host holds no more than its share, and the browser tells the
// two hosts apart by the address each datagram came from.
TEST(MdnsBrowser, AHostAnnouncingHundredsOfServicesCannotHideADevice) {
  if (auto why = zeroconf_network()) GTEST_SKIP() << *why;
  Browse browse(loopback_only, quick_timings());
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;

  // The flooding host speaks from 127.0.0.2, the device's responder from 127.0.0.1.
  asio::io_context io;
  udp::socket flooder(io, udp::v4());
  flooder.set_option(udp::socket::reuse_address(true));
  int one = 1;
  ::setsockopt(flooder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  flooder.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 5353));
  flooder.set_option(
      asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
  const udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), 5353);
  for (int i = 0; i < 300; ++i)
    flooder.send_to(asio::buffer(marker_announcement("flood" + std::to_string(i), "10.66.0.1")),
                    group);
  const auto flood_listed = [](const std::vector<BrowseEvent>& all) {
    std::set<std::string> listed;
    for (const auto& e : all) {
      if (auto* r = std::get_if<ResolvedService>(&e); r && r->full_name.starts_with("flood"))
        listed.insert(r->full_name);
      if (auto* r = std::get_if<RemovedService>(&e); r && r->full_name.starts_with("flood"))
        listed.erase(r->full_name);
    }
    return listed.size();
  };
  ASSERT_TRUE(events->wait_list([&](const auto& all) { return flood_listed(all) > 0; }));

  Responder responder;
  ASSERT_TRUE(responder.start());
  const std::string full = "tv1._googlecast._tcp.local.";
  ASSERT_TRUE(responder.command("add tv1 dev-1 Kitchen 8009 10.9.8.7"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return resolves(e, full); }))
      << "the device was not listed beside the flood";
  // The flood goes on; the device stays listed. The browser has read the second flood once
  // it has read what a third host announces after it.
  for (int i = 0; i < 300; ++i)
    flooder.send_to(asio::buffer(marker_announcement("flood" + std::to_string(i), "10.66.0.1")),
                    group);
  udp::socket third(io, udp::v4());
  third.set_option(udp::socket::reuse_address(true));
  ::setsockopt(third.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  third.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.3"), 5353));
  third.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
  const std::string marker = "marker3._googlecast._tcp.local.";
  // Sent again should the socket's queue have overflowed with the flood.
  bool marked = false;
  for (int k = 0; k < 15 && !marked; ++k) {
    third.send_to(asio::buffer(marker_announcement("marker3", "10.66.0.3")), group);
    marked = events->wait([&](const BrowseEvent& e) { return resolves(e, marker); },
                          std::chrono::seconds(1));
  }
  ASSERT_TRUE(marked);

  const auto all = events->snapshot();
  EXPECT_FALSE(std::any_of(all.begin(), all.end(), [&](const auto& e) { return removes(e, full); }))
      << "the flood pushed the device out";
  EXPECT_GT(flood_listed(all), 0u);
  EXPECT_LE(flood_listed(all), MdnsCacheLimits{}.instances_per_source)
      << "one host holds more than its share";
  EXPECT_TRUE(browse.stop());
}

// Started before the machine has any usable interface (a laptop before its network), the
// browser asks on an interface that comes up later and takes the answers heard there; the
// link-local address in them keeps that interface.
TEST(MdnsBrowser, AsksOnAnInterfaceThatComesUpLater) {
  if (auto why = private_network()) GTEST_SKIP() << *why;
  ASSERT_TRUE(system_mdns_interfaces().empty());

  MdnsTimings timings;
  timings.maintenance_tick = std::chrono::milliseconds(100);
  Browse browse(nullptr, timings);
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // discovery is under way

  if (!run("ip link add orvo0 type veth peer name orvo1 && ip link set orvo1 up && "
           "ip link set orvo0 up && ip addr add 10.77.0.1/24 dev orvo0"))
    GTEST_SKIP() << "cannot add a virtual interface here";
  const unsigned index = if_nametoindex("orvo0");
  const auto local = asio::ip::make_address_v4("10.77.0.1");

  // A listener on the new interface, as another host's responder would be.
  asio::io_context io;
  udp::socket listener(io, udp::v4());
  listener.set_option(udp::socket::reuse_address(true));
  int one = 1;
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  listener.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
  listener.set_option(
      asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"), local));
  listener.set_option(asio::ip::multicast::outbound_interface(local));
  timeval limit{1, 0};
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buf[9000];
    const ssize_t n = ::recv(listener.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) continue;
    auto p = parse_mdns_packet(std::span(buf, static_cast<std::size_t>(n)));
    if (!p || p->response) continue;
    for (const auto& q : p->questions)
      asked |= q.type == dns_type::PTR && dns_name_equal(q.name, kCastServiceType);
  }
  ASSERT_TRUE(asked) << "no query was sent on the interface that came up";

  const std::string full = "tv9._googlecast._tcp.local.";
  auto ptr = record(std::string(kCastServiceType), dns_type::PTR, 4500);
  ptr.target = full;
  auto srv = record(full, dns_type::SRV, 120);
  srv.target = "tv9.local.";
  srv.port = 8009;
  auto txt = record(full, dns_type::TXT, 4500);
  txt.txt = {"id=dev-9", "fn=Attic"};
  auto aaaa = record("tv9.local.", dns_type::AAAA, 120);
  aaaa.address = asio::ip::make_address("fe80::9");
  listener.send_to(asio::buffer(response_bytes({ptr, srv, txt, aaaa})),
                   udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) {
    auto* r = std::get_if<ResolvedService>(&e);
    if (!r || r->full_name != full) return false;
    auto d = cast_device_from_service(*r);
    return d && d->id == "dev-9" && d->address.address().is_v6() &&
           d->address.address().to_v6().scope_id() == index;
  })) << "the device was not listed at fe80::9 on interface "
      << index;

  EXPECT_TRUE(browse.stop());
}

// Debian's announcer publishing a host with an IPv4 and an IPv6 address. Over IPv6 it sends
// the AAAA record alone, and it answers a question for AAAA with that record alone, each
// time asking to flush: neither may take the IPv4 address away.
TEST(MdnsBrowser, AnAnnouncersAaaaOnlyPacketsKeepTheIpv4Address) {
  if (auto why = private_network()) GTEST_SKIP() << *why;
  if (access("/usr/sbin/avahi-daemon", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "avahi-daemon is not installed";
  if (!run("ip link add orvo0 type veth peer name orvo1 && ip link set orvo1 up && "
           "ip link set orvo0 up && ip addr add 10.79.0.1/24 dev orvo0 && "
           "ip addr add 2001:db8::7/64 dev orvo0 nodad"))
    GTEST_SKIP() << "cannot add a virtual interface here";

  // The announcer's configuration and service, in a directory of the test's own that a
  // private mount namespace puts in place of the system's.
  char dir_template[] = "/tmp/orvo-avahi.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  ASSERT_TRUE(run(("mkdir -p " + dir + "/services " + dir + "/run").c_str()));
  {
    std::FILE* conf = std::fopen((dir + "/avahi-daemon.conf").c_str(), "w");
    std::fputs(
        "[server]\nhost-name=tvhost\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=orvo0\n"
        "enable-dbus=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n",
        conf);
    std::fclose(conf);
    std::FILE* service = std::fopen((dir + "/services/tv.service").c_str(), "w");
    std::fputs(
        "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>tv7</name><service>"
        "<type>_googlecast._tcp</type><port>8009</port><txt-record>id=dev-7</txt-record>"
        "<txt-record>fn=Hall</txt-record></service></service-group>\n",
        service);
    std::fclose(service);
  }

  // The browser asks once at the start, so that no answer to its own questions restates the
  // A record during the test.
  MdnsTimings timings;
  timings.first_query_interval = std::chrono::seconds(60);
  timings.maintenance_tick = std::chrono::milliseconds(100);
  Browse browse(nullptr, timings);
  ASSERT_TRUE(browse.error.empty()) << browse.error;
  auto& events = browse.events;

  const std::string script = "mount --bind " + dir +
                             "/services /etc/avahi/services && mount --bind " + dir +
                             "/run /run && exec /usr/sbin/avahi-daemon -f " + dir +
                             "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits";
  const pid_t avahi = fork();
  if (avahi == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
          script.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(avahi, 0);
  struct Stop {
    pid_t pid;
    std::string dir;
    ~Stop() {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
      (void)std::system(("rm -rf " + dir).c_str());
    }
  } stop{avahi, dir};

  const std::string full = "tv7._googlecast._tcp.local.";
  const auto v4 = asio::ip::make_address("10.79.0.1");
  const auto v6 = asio::ip::make_address("2001:db8::7");
  const auto has = [](const ResolvedService& r, const asio::ip::address& a) {
    return std::find(r.addresses.begin(), r.addresses.end(), a) != r.addresses.end();
  };
  ASSERT_TRUE(events->wait(
      [&](const BrowseEvent& e) {
        auto* r = std::get_if<ResolvedService>(&e);
        return r && r->full_name == full && has(*r, v4) && has(*r, v6);
      },
      std::chrono::seconds(20)))
      << "the announced host was not resolved with both addresses";

  // Another host on the link asks for the AAAA record alone, from the multicast DNS port so
  // that the answer is multicast, once the A record is more than a second old (a flush
  // spares younger records). Should an announcement restate the A record meanwhile, it asks
  // again later.
  Link peer(v4.to_v4());
  const auto carries = [](const MdnsPacket& p, std::uint16_t type) {
    return p.response && std::any_of(p.records.begin(), p.records.end(), [&](const auto& r) {
             return r.type == type && dns_name_equal(r.name, "tvhost.local.");
           });
  };
  bool answered = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    if (peer.next([&](const MdnsPacket& p) { return carries(p, dns_type::A); },
                  now + std::chrono::milliseconds(1500)))
      continue;
    peer.send(build_mdns_query({{"tvhost.local.", dns_type::AAAA, false}}));
    bool restated = false;
    auto answer = peer.next(
        [&](const MdnsPacket& p) { return carries(p, dns_type::AAAA) && !carries(p, dns_type::A); },
        std::chrono::steady_clock::now() + std::chrono::seconds(5),
        [&](const MdnsPacket& p) { restated |= carries(p, dns_type::A); });
    if (!answer || restated) continue;
    for (const auto& r : answer->records)
      if (r.type == dns_type::AAAA) {
        EXPECT_TRUE(r.cache_flush) << "the answer flushes nothing";
      }
    answered = true;
  }
  ASSERT_TRUE(answered) << "the announcer never answered with the AAAA record alone";
  // The browser has applied that answer once it has read what the peer announces next.
  const std::string marker = "marker7._googlecast._tcp.local.";
  peer.send(marker_announcement("marker7", "10.79.0.99"));
  ASSERT_TRUE(events->wait([&](const BrowseEvent& e) { return resolves(e, marker); }));

  // Every resolution after the first one with both addresses kept the IPv4 address, and the
  // device is reached there. (The announcer sends each announcement over IPv4 and IPv6 at
  // once; whichever copy the browser reads first is resolved first, so the very first
  // resolution may carry the IPv6 address alone.)
  bool seen_full = false;
  std::optional<ResolvedService> last;
  for (const auto& e : events->snapshot()) {
    auto* r = std::get_if<ResolvedService>(&e);
    if (!r || r->full_name != full) continue;
    if (seen_full) {
      EXPECT_TRUE(has(*r, v4)) << "an AAAA-only packet flushed the IPv4 address";
    }
    seen_full |= has(*r, v4) && has(*r, v6);
    last = *r;
  }
  ASSERT_TRUE(last);
  auto device = cast_device_from_service(*last);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->address, asio::ip::tcp::endpoint(v4, 8009));

  EXPECT_TRUE(browse.stop());
}

}  // namespace
}  // namespace orvo_desktop::cast
