// The browse cache on a clock the tests move by hand, at the lifetimes receivers really
// announce.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "cast/discovery.h"
#include "cast/mdns.h"

namespace orvo_desktop::cast {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::make_address_v6;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = MdnsClock;

constexpr const char* kType = "_googlecast._tcp.local.";
constexpr const char* kInstance = "tv._googlecast._tcp.local.";
constexpr const char* kHost = "tv-host.local.";

MdnsRecord ptr(std::uint32_t ttl, std::string instance = kInstance) {
  MdnsRecord r;
  r.name = kType;
  r.type = dns_type::PTR;
  r.ttl = ttl;
  r.target = std::move(instance);
  return r;
}
MdnsRecord srv(std::uint32_t ttl, std::string host = kHost, std::string instance = kInstance) {
  MdnsRecord r;
  r.name = std::move(instance);
  r.type = dns_type::SRV;
  r.cache_flush = true;
  r.ttl = ttl;
  r.target = std::move(host);
  r.port = 8009;
  return r;
}
MdnsRecord txt(std::uint32_t ttl, std::string id = "dev-1", std::string instance = kInstance) {
  MdnsRecord r;
  r.name = std::move(instance);
  r.type = dns_type::TXT;
  r.cache_flush = true;
  r.ttl = ttl;
  r.txt = {"id=" + id, "fn=Kitchen"};
  return r;
}
MdnsRecord addr(std::string ip, std::uint32_t ttl, bool flush = true, std::string host = kHost) {
  MdnsRecord r;
  r.name = std::move(host);
  r.address = make_address(ip);
  r.type = r.address->is_v4() ? dns_type::A : dns_type::AAAA;
  r.cache_flush = flush;
  r.ttl = ttl;
  return r;
}
MdnsPacket response(std::vector<MdnsRecord> records) {
  MdnsPacket p;
  p.response = true;
  p.records = std::move(records);
  return p;
}

struct Asked {
  Clock::duration at;
  MdnsQuestion question;
};

// A cache and a hand-moved clock; everything the cache says is kept with its time.
class Sim {
 public:
  explicit Sim(MdnsCacheLimits limits = {}) : cache_(kType, MdnsTimings{}, limits) {}

  void receive(MdnsPacket p, unsigned interface_index = 2) {
    receive_from(make_address("192.168.1.20"), std::move(p), interface_index);
  }
  void receive_from(const asio::ip::address& source, MdnsPacket p, unsigned interface_index = 2) {
    for (auto& e : cache_.on_response(p, interface_index, source, now_)) note(std::move(e));
  }
  // Moves the clock in steps, ticking the cache at each; `answer` may reply to what it asks.
  void run_for(Clock::duration total, Clock::duration step = milliseconds(100),
               const std::function<void(Sim&, const MdnsQuestion&)>& answer = {}) {
    const auto end = now_ + total;
    while (now_ < end) {
      now_ += step;
      auto due = cache_.on_tick(now_);
      for (auto& e : due.events) note(std::move(e));
      for (auto& q : due.questions) {
        asked_.push_back({now_ - start_, q});
        if (answer) answer(*this, q);
      }
    }
  }
  // Times (since the start) at which this name and type were asked for.
  std::vector<double> asked(std::string_view name, std::uint16_t type) const {
    std::vector<double> out;
    for (const auto& a : asked_)
      if (a.question.type == type && dns_name_equal(a.question.name, name))
        out.push_back(std::chrono::duration<double>(a.at).count());
    return out;
  }
  std::vector<double> removals() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (std::holds_alternative<RemovedService>(events_[i])) out.push_back(i);
    return out;
  }
  std::size_t removal_count() const { return removals().size(); }
  // Times (since the start) of the events of one kind about an instance.
  template <class Kind>
  std::vector<double> times_of(std::string_view full_name = kInstance) const {
    std::vector<double> out;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const auto* e = std::get_if<Kind>(&events_[i]);
      if (e && dns_name_equal(e->full_name, full_name)) out.push_back(event_times_[i]);
    }
    return out;
  }
  // The instances listed now, by following every event so far.
  std::map<std::string, ResolvedService> listed() const {
    std::map<std::string, ResolvedService> out;
    for (const auto& e : events_) {
      if (auto* r = std::get_if<ResolvedService>(&e)) out[dns_name_key(r->full_name)] = *r;
      if (auto* r = std::get_if<RemovedService>(&e)) out.erase(dns_name_key(r->full_name));
    }
    return out;
  }
  // The addresses of the last resolution.
  std::vector<asio::ip::address> addresses() const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (auto* r = std::get_if<ResolvedService>(&*it)) return r->addresses;
    return {};
  }
  const std::vector<BrowseEvent>& events() const { return events_; }
  MdnsCache& cache() { return cache_; }
  double elapsed() const { return std::chrono::duration<double>(now_ - start_).count(); }

 private:
  void note(BrowseEvent e) {
    events_.push_back(std::move(e));
    event_times_.push_back(elapsed());
  }

  MdnsCache cache_;
  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1000);
  Clock::time_point now_ = start_;
  std::vector<BrowseEvent> events_;
  std::vector<double> event_times_;
  std::vector<Asked> asked_;
};

MdnsPacket full_announcement(std::uint32_t ttl) {
  return response({ptr(ttl), srv(ttl), txt(ttl), addr("192.168.1.20", ttl)});
}

TEST(MdnsCache, AsksForEachRecordAt80To95PercentAndRemovesOnlyWhenUnanswered) {
  Sim sim;
  sim.receive(full_announcement(120));
  ASSERT_EQ(sim.events().size(), 1u);
  sim.run_for(seconds(119));
  EXPECT_EQ(sim.removal_count(), 0u) << "removed before its lifetime ended";
  sim.run_for(seconds(2));
  EXPECT_EQ(sim.removal_count(), 1u);

  // Each record was asked for four times, at 80, 85, 90 and 95 % of 120 s (plus up to 2 %).
  struct Record {
    const char* name;
    std::uint16_t type;
  };
  for (const Record& r : {Record{kInstance, dns_type::SRV}, Record{kInstance, dns_type::TXT},
                          Record{kHost, dns_type::A}}) {
    const auto times = sim.asked(r.name, r.type);
    ASSERT_EQ(times.size(), 4u) << r.name << " " << r.type;
    for (int k = 0; k < 4; ++k) {
      const double planned = 96 + 6 * k - 1e-6;  // 80 % of 120 s, then 5 % steps
      EXPECT_GE(times[k], planned) << r.name << " " << r.type << " refresh " << k;
      EXPECT_LE(times[k], planned + 120 * 0.02 + 0.1)
          << r.name << " " << r.type << " refresh " << k;
    }
  }
  // The service type (whose PTR record names the instance) is asked for at the same points,
  // besides its own schedule of growing intervals.
  const auto ptr_times = sim.asked(kType, dns_type::PTR);
  for (int k = 0; k < 4; ++k) {
    const double planned = 96 + 6 * k - 1e-6;  // 80 % of 120 s, then 5 % steps
    EXPECT_TRUE(std::any_of(ptr_times.begin(), ptr_times.end(),
                            [&](double t) { return t >= planned && t <= planned + 2.5; }))
        << "refresh " << k;
  }
}

TEST(MdnsCache, AnsweredRefreshesKeepAServiceForHours) {
  // A responder that answers every question about the service with 120 s records.
  auto answer = [](Sim& s, const MdnsQuestion& q) {
    if (dns_name_equal(q.name, kType) && q.type == dns_type::PTR) s.receive(response({ptr(120)}));
    if (dns_name_equal(q.name, kInstance) && q.type == dns_type::SRV)
      s.receive(response({srv(120)}));
    if (dns_name_equal(q.name, kInstance) && q.type == dns_type::TXT)
      s.receive(response({txt(120)}));
    if (dns_name_equal(q.name, kHost) && q.type == dns_type::A)
      s.receive(response({addr("192.168.1.20", 120)}));
  };
  Sim sim;
  sim.receive(full_announcement(120));
  sim.run_for(std::chrono::hours(3), milliseconds(250), answer);
  EXPECT_EQ(sim.removal_count(), 0u);
  EXPECT_EQ(sim.events().size(), 1u) << "the unchanged service was reported again";
  // One refresh question per record and lifetime: about every 96 s, not four.
  const auto srv_asks = sim.asked(kInstance, dns_type::SRV).size();
  EXPECT_GE(srv_asks, 3u * 3600 / 99);
  EXPECT_LE(srv_asks, 3u * 3600 / 96 + 1);
}

TEST(MdnsCache, CacheFlushClearsOnlyOlderRecordsOfTheSameNameAndType) {
  struct Step {
    double at;  // seconds from the start
    std::vector<MdnsRecord> records;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> left;  // addresses listed 5 s after the last step
  };
  const std::vector<Case> cases = {
      // The usual home announcer: A and AAAA of one host in packets of their own.
      {"AAAA-only packet keeps the IPv4 address",
       {{0, {addr("192.168.1.20", 120)}}, {3, {addr("2001:db8::20", 120)}}},
       {"192.168.1.20", "2001:db8::20"}},
      {"A-only packet keeps the IPv6 address",
       {{0, {addr("2001:db8::20", 120)}}, {3, {addr("192.168.1.20", 120)}}},
       {"2001:db8::20", "192.168.1.20"}},
      {"a new IPv4 address replaces an older one",
       {{0, {addr("192.168.1.20", 120)}}, {3, {addr("192.168.1.21", 120)}}},
       {"192.168.1.21"}},
      {"records within a second of each other both stay",
       {{0, {addr("192.168.1.20", 120)}}, {0.5, {addr("192.168.1.21", 120)}}},
       {"192.168.1.20", "192.168.1.21"}},
      {"one packet with two flushed addresses keeps both",
       {{0, {addr("192.168.1.19", 120)}},
        {3, {addr("192.168.1.20", 120), addr("192.168.1.21", 120)}}},
       {"192.168.1.20", "192.168.1.21"}},
      {"a shared record flushes nothing",
       {{0, {addr("192.168.1.20", 120)}}, {3, {addr("192.168.1.21", 120, false)}}},
       {"192.168.1.20", "192.168.1.21"}},
      {"a restated address stays",
       {{0, {addr("192.168.1.20", 120), addr("192.168.1.21", 120)}},
        {3, {addr("192.168.1.20", 120)}}},
       {"192.168.1.20"}},
      {"another host's flush touches nothing",
       {{0, {addr("192.168.1.20", 120)}}, {3, {addr("192.168.1.99", 120, true, "other.local.")}}},
       {"192.168.1.20"}},
  };
  for (const auto& c : cases) {
    Sim sim;
    sim.receive(response({ptr(4500), srv(120), txt(4500)}));
    double at = 0;
    for (const auto& step : c.steps) {
      sim.run_for(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at - at)));
      at = step.at;
      sim.receive(response(step.records));
    }
    sim.run_for(seconds(5));
    std::vector<std::string> left;
    for (const auto& a : sim.addresses()) left.push_back(a.to_string());
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST(MdnsCache, ALinkLocalAddressKeepsTheInterfaceItCameInOn) {
  Sim sim;
  sim.receive(response({ptr(4500), srv(120), txt(4500)}));
  sim.receive(response({addr("fe80::20", 120), addr("2001:db8::20", 120)}), 7);
  const auto listed = sim.addresses();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].to_v6().scope_id(), 7u);
  EXPECT_EQ(listed[1].to_v6().scope_id(), 0u) << "a global address needs no scope";
  // The device made of it can be reached: its address keeps the scope.
  auto resolved = std::get<ResolvedService>(sim.events().back());
  resolved.addresses.erase(resolved.addresses.begin() + 1);
  auto device = cast_device_from_service(resolved);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->address.address().to_v6().scope_id(), 7u);
  EXPECT_EQ(device->address.address().to_v6().to_bytes(), make_address_v6("fe80::20").to_bytes());
}

TEST(MdnsCache, KeepsOnlyWhatServicesNeedWithinBounds) {
  MdnsCacheLimits limits;
  limits.instances = 8;
  limits.addresses_per_host = 4;
  Sim sim(limits);
  // Every host of the network announcing itself: none of them is any service's target.
  for (int i = 0; i < 10000; ++i)
    sim.receive(
        response({addr("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 120,
                       true, "host" + std::to_string(i) + ".local.")}));
  EXPECT_EQ(sim.cache().host_count(), 0u);
  // More instances than the limit, and one host with more addresses than the limit.
  // Unresolved instances give way to newer ones: the last eight are kept.
  for (int i = 0; i < 100; ++i)
    sim.receive(response({ptr(120, "tv" + std::to_string(i) + "._googlecast._tcp.local.")}));
  EXPECT_EQ(sim.cache().instance_count(), 8u);
  sim.receive(response({srv(120, kHost, "tv99._googlecast._tcp.local."),
                        txt(120, "dev-0", "tv99._googlecast._tcp.local.")}));
  std::vector<MdnsRecord> many;
  for (int i = 1; i <= 50; ++i) many.push_back(addr("192.168.1." + std::to_string(i), 120));
  sim.receive(response(many));
  EXPECT_EQ(sim.cache().host_count(), 1u);
  EXPECT_EQ(sim.addresses().size(), 4u);
  // Once its instance is gone, the host goes too.
  sim.receive(response({ptr(0, "tv99._googlecast._tcp.local.")}));
  sim.run_for(seconds(1));
  EXPECT_EQ(sim.cache().host_count(), 0u);
}

TEST(MdnsCache, AskingForATargetThatNeverResolvesBacksOff) {
  Sim sim;
  sim.receive(response({ptr(4500), srv(4500), txt(4500)}));
  sim.run_for(std::chrono::hours(3), seconds(1), [](Sim& s, const MdnsQuestion& q) {
    // The instance's own records are refreshed; its host never answers.
    if (q.type == dns_type::PTR) s.receive(response({ptr(4500)}));
    if (q.type == dns_type::SRV) s.receive(response({srv(4500)}));
    if (q.type == dns_type::TXT) s.receive(response({txt(4500)}));
  });
  const auto times = sim.asked(kHost, dns_type::A);
  ASSERT_GE(times.size(), 3u);
  // 1, 2, 4 … seconds apart, up to an hour; never a steady stream.
  EXPECT_LE(times.size(), 16u);
  for (std::size_t k = 2; k < times.size(); ++k)
    EXPECT_GE(times[k] - times[k - 1], times[k - 1] - times[k - 2] - 1.0) << k;
  EXPECT_NEAR(times.back() - times[times.size() - 2], 3600, 2);
  EXPECT_EQ(sim.removal_count(), 0u);
  // It resolves the moment its host answers, and asking stops.
  sim.receive(response({addr("192.168.1.20", 120)}));
  EXPECT_TRUE(std::holds_alternative<ResolvedService>(sim.events().back()));
}

// The lifetimes home receivers announce: the PTR and TXT records for 75 minutes, the SRV
// and address records for two. A device switched off without a goodbye answers nothing.
TEST(MdnsCache, AnInstanceThatStopsAnsweringIsRemovedAndComesBackWhenItAnswers) {
  struct Case {
    const char* what;
    std::vector<MdnsRecord> announced;
    std::set<std::uint16_t> answered;  // the questions the host goes on answering
    std::uint16_t unanswered;          // the record whose end removes the instance (or 0)
    std::optional<double> removed_at;  // nothing: it stays listed
    std::vector<std::string> left;     // the addresses listed when it stays
  };
  const std::vector<Case> cases = {
      {"the host falls silent",
       {ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120)},
       {},
       dns_type::SRV,
       120.0,
       {}},
      {"the SRV record is answered, the address is not",
       {ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120)},
       {dns_type::PTR, dns_type::SRV, dns_type::TXT},
       dns_type::A,
       120.0,
       {}},
      {"the address is answered, the SRV record is not",
       {ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120)},
       {dns_type::PTR, dns_type::TXT, dns_type::A},
       dns_type::SRV,
       120.0,
       {}},
      {"the TXT record runs out unanswered",
       {ptr(4500), srv(120), txt(120), addr("192.168.1.20", 120)},
       {dns_type::PTR, dns_type::SRV, dns_type::A},
       dns_type::TXT,
       120.0,
       {}},
      {"one of two addresses runs out",
       {ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120), addr("2001:db8::20", 120)},
       {dns_type::PTR, dns_type::SRV, dns_type::TXT, dns_type::A},
       0,
       std::nullopt,
       {"192.168.1.20"}},
  };
  // A host that answers with the records it announced, and only the kinds it still answers.
  for (const auto& c : cases) {
    bool back = false;  // switched on again: answers everything
    auto answer = [&](Sim& sim, const MdnsQuestion& q) {
      if (!back && !c.answered.count(q.type)) return;
      std::vector<MdnsRecord> records;
      for (const auto& r : c.announced)
        if (r.type == q.type) records.push_back(r);
      if (!records.empty()) sim.receive(response(records));
    };
    Sim sim;
    sim.receive(response(c.announced));
    ASSERT_EQ(sim.times_of<ResolvedService>().size(), 1u) << c.what;
    sim.run_for(seconds(300), milliseconds(100), answer);
    const auto removed = sim.times_of<RemovedService>();
    if (!c.removed_at) {
      EXPECT_TRUE(removed.empty()) << c.what;
      std::vector<std::string> left;
      for (const auto& a : sim.addresses()) left.push_back(a.to_string());
      EXPECT_EQ(left, c.left) << c.what;
      continue;
    }
    ASSERT_EQ(removed.size(), 1u) << c.what;
    EXPECT_GE(removed[0], *c.removed_at - 1e-6) << c.what;
    EXPECT_LE(removed[0], *c.removed_at + 0.2) << c.what;
    // The record was asked for before it ran out: four times, from 80 % of its lifetime on.
    const std::string asked_name =
        c.unanswered == dns_type::A ? std::string(kHost) : std::string(kInstance);
    const auto asked = sim.asked(asked_name, c.unanswered);
    const auto before = std::count_if(asked.begin(), asked.end(),
                                      [&](double t) { return t >= 96 && t < removed[0]; });
    EXPECT_EQ(before, 4) << c.what;
    EXPECT_TRUE(sim.listed().empty()) << c.what;

    // It is still asked for, at growing intervals, and listed again once it answers.
    back = true;
    sim.run_for(seconds(300), milliseconds(100), answer);
    const auto resolved = sim.times_of<ResolvedService>();
    ASSERT_EQ(resolved.size(), 2u) << c.what;
    EXPECT_GT(resolved[1], 300.0) << c.what;
    EXPECT_LT(resolved[1], 300.0 + 2 * (300.0 - removed[0]) + 1) << c.what;
    EXPECT_EQ(sim.listed().size(), 1u) << c.what;
    EXPECT_EQ(sim.times_of<RemovedService>().size(), 1u) << c.what;
  }
}

TEST(MdnsCache, GoodbyesRemoveAnInstanceAndItsReturnListsItAgain) {
  struct Case {
    const char* what;
    std::vector<MdnsRecord> goodbye;
  };
  const std::vector<Case> cases = {
      {"the SRV record", {srv(0)}},
      {"the TXT record", {txt(0)}},
      {"the last address", {addr("192.168.1.20", 0)}},
      {"the PTR record", {ptr(0)}},
  };
  for (const auto& c : cases) {
    Sim sim;
    sim.receive(response({ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120)}));
    sim.run_for(seconds(10));
    sim.receive(response(c.goodbye));
    sim.run_for(seconds(5));
    const auto removed = sim.times_of<RemovedService>();
    ASSERT_EQ(removed.size(), 1u) << c.what;
    EXPECT_LE(removed[0], 11.2) << c.what;
    // Switched on again, it announces itself and is listed at once.
    sim.receive(response({ptr(4500), srv(120), txt(4500), addr("192.168.1.20", 120)}));
    EXPECT_EQ(sim.times_of<ResolvedService>().size(), 2u) << c.what;
    EXPECT_EQ(sim.listed().size(), 1u) << c.what;
  }
}

// One host announcing hundreds of services, or several hosts together, while a real
// device is switched on: the device is listed at once and stays listed.
TEST(MdnsCache, HostsAnnouncingHundredsOfServicesCannotHideADevice) {
  struct Case {
    const char* what;
    int hosts;
    int services_each;
    bool resolvable;  // the flood's services carry SRV, TXT and address records
  };
  const std::vector<Case> cases = {
      {"one host, 300 services that resolve", 1, 300, true},
      {"one host, 300 services that never resolve", 1, 300, false},
      {"ten hosts, 40 services each that never resolve", 10, 40, false},
      {"ten hosts, 40 services each that resolve", 10, 40, true},
  };
  const MdnsCacheLimits limits;  // as shipped
  const auto device = make_address("192.168.1.20");
  for (const auto& c : cases) {
    Sim sim;
    auto flood = [&] {
      for (int h = 0; h < c.hosts; ++h) {
        const auto source = asio::ip::make_address_v4("10.0.0." + std::to_string(h + 1));
        for (int i = 0; i < c.services_each; ++i) {
          const std::string tag = std::to_string(h) + "-" + std::to_string(i);
          const std::string instance = "flood" + tag + "._googlecast._tcp.local.";
          const std::string host = "flood" + tag + ".local.";
          std::vector<MdnsRecord> records = {ptr(4500, instance)};
          if (c.resolvable) {
            records.push_back(srv(120, host, instance));
            records.push_back(txt(4500, "flood-" + tag, instance));
            records.push_back(addr(source.to_string(), 120, true, host));
          }
          sim.receive_from(source, response(records));
        }
      }
    };
    flood();
    sim.run_for(seconds(1));
    sim.receive_from(device, full_announcement(120));
    ASSERT_EQ(sim.times_of<ResolvedService>().size(), 1u) << c.what << ": not listed";
    // The flood goes on: announced again, and answering what it is asked.
    flood();
    sim.run_for(seconds(30));
    flood();
    EXPECT_TRUE(sim.times_of<RemovedService>().empty()) << c.what << ": the device was dropped";
    const auto listed = sim.listed();
    EXPECT_TRUE(listed.count(dns_name_key(kInstance))) << c.what;
    EXPECT_LE(sim.cache().instance_count(), limits.instances) << c.what;
    std::map<std::string, std::size_t> per_host;
    for (const auto& [name, r] : listed) ++per_host[r.ipv4.at(0).to_string()];
    for (const auto& [host, n] : per_host)
      EXPECT_LE(n, limits.instances_per_source) << c.what << ": " << host;
  }
}

TEST(MdnsCache, AHostAtItsLimitMakesRoomOnlyAmongItsOwnUnresolvedInstances) {
  MdnsCacheLimits limits;
  limits.instances_per_source = 4;
  Sim sim(limits);
  const auto host = make_address("10.0.0.9");
  auto name = [](int i) { return "svc" + std::to_string(i) + "._googlecast._tcp.local."; };
  // Three services that resolve and one that never does.
  for (int i = 0; i < 3; ++i)
    sim.receive_from(
        host, response({ptr(4500, name(i)), srv(120, kHost, name(i)),
                        txt(4500, "dev-" + std::to_string(i), name(i)), addr("10.0.0.9", 120)}));
  sim.receive_from(host, response({ptr(4500, name(3))}));
  ASSERT_EQ(sim.cache().instance_count(), 4u);
  // A fifth takes the unresolved one's place and resolves; a sixth finds no room.
  sim.receive_from(host, response({ptr(4500, name(4)), srv(120, kHost, name(4)),
                                   txt(4500, "dev-4", name(4)), addr("10.0.0.9", 120)}));
  sim.receive_from(host, response({ptr(4500, name(5)), srv(120, kHost, name(5)),
                                   txt(4500, "dev-5", name(5)), addr("10.0.0.9", 120)}));
  EXPECT_EQ(sim.cache().instance_count(), 4u);
  std::set<std::string> names;
  for (const auto& [key, r] : sim.listed()) names.insert(key);
  EXPECT_EQ(names, (std::set<std::string>{dns_name_key(name(0)), dns_name_key(name(1)),
                                          dns_name_key(name(2)), dns_name_key(name(4))}));
  EXPECT_TRUE(sim.times_of<RemovedService>(name(0)).empty());
  // Another host is not held back by this one's limit.
  sim.receive(full_announcement(120));
  EXPECT_EQ(sim.times_of<ResolvedService>().size(), 1u);
}

}  // namespace
}  // namespace orvo_desktop::cast
