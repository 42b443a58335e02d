#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "cast/mdns.h"
#include "framework/descriptors.h"

namespace orvo_desktop::cast {

namespace asio = boost::asio;
using Clock = MdnsClock;
using std::chrono::milliseconds;

namespace {

// A cached record's lifetime: when it was last received, for how long, and how many of the
// four refresh questions have gone out since.
struct Life {
  Clock::time_point received{};
  milliseconds ttl{0};
  int refreshes = 0;
  int jitter_permille = 0;  // 0..20: the random part of each refresh point

  Clock::time_point expiry() const { return received + ttl; }
  // With a ttl of 120 s and a jitter of 10, the first refresh falls at 810/1000 of it, 97.2 s, and
  // the second at 103.2 s. The last is at 97 % at most, before expiry. After four the result is
  // max(), meaning no more.
  Clock::time_point next_refresh() const {
    if (refreshes >= 4) return Clock::time_point::max();
    return received + ttl * (800 + 50 * refreshes + jitter_permille) / 1000;
  }
  // A goodbye, or a record flushed by a newer one: gone one second from now, not asked for.
  void end_soon(Clock::time_point now) {
    // A record already ending within a second is left alone, so repeated goodbyes cannot prolong
    // it.
    if (expiry() <= now + std::chrono::seconds(1)) return;
    received = now;
    ttl = std::chrono::seconds(1);
    // Marks the refreshes as used up, so no question goes out for a record that is meant to
    // vanish.
    refreshes = 4;
  }
};

struct Srv {
  std::string target;
  std::uint16_t port;
  Life life;
};
struct Txt {
  TxtProperties props;
  Life life;
};
struct Instance {
  std::string name;
  asio::ip::address source;   // the host whose announcement made it known
  std::uint64_t arrival = 0;  // the order in which instances became known
  Life ptr;
  std::optional<Srv> srv;
  std::optional<Txt> txt;
  // The last form reported. It suppresses repeats, and its presence decides whether a removal is
  // reported.
  std::optional<ResolvedService> emitted;
  // Asking for what is missing backs off while it stays missing.
  Clock::time_point next_ask{};
  milliseconds ask_interval{0};
};
struct Addr {
  asio::ip::address address;
  // The interface the address was last heard on, used as the scope of link-local addresses.
  unsigned interface_index = 0;
  Life life;
};

bool is_link_local(const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

}  // namespace

struct MdnsCache::State {
  std::string type;
  MdnsTimings timings;
  MdnsCacheLimits limits;
  std::minstd_rand random{framework::random_seed()};
  bool started = false;
  Clock::time_point next_type_query{};
  milliseconds type_interval{0};
  std::map<std::string, Instance> instances;
  std::map<std::string, std::vector<Addr>> hosts;
  std::uint64_t arrivals = 0;

  // Starts a full lifetime with no refreshes used. The new jitter, 0 to 20 permille, spreads out
  // records received together.
  Life life(Clock::time_point now, std::uint32_t ttl_seconds) {
    Life l;
    l.received = now;
    l.ttl = std::chrono::seconds(ttl_seconds);
    l.jitter_permille = static_cast<int>(random() % 21);
    return l;
  }

  // Tells whether any instance's SRV record names this host, which is what entitles a host to a
  // place in hosts.
  bool targeted(const std::string& host_key) const {
    return std::any_of(instances.begin(), instances.end(), [&](const auto& kv) {
      return kv.second.srv && dns_name_key(kv.second.srv->target) == host_key;
    });
  }

  // Reports a removal only if the instance was reported as resolved before, so the consumer never
  // hears of one it did not know.
  void remove_instance(const std::string& key, std::vector<BrowseEvent>& events) {
    auto it = instances.find(key);
    if (it == instances.end()) return;
    if (it->second.emitted) events.push_back(RemovedService{type, it->second.name});
    instances.erase(it);
  }

  // Makes room for a new instance announced by `source`; false when it is not to be kept.
  // A host at its own limit makes room only among its own instances; a full browse takes
  // from the host holding the most. Either way an instance that never resolved goes first,
  // the oldest of them; a listed one goes only to let a host holding fewer have a share.
  bool make_room(const asio::ip::address& source, std::vector<BrowseEvent>& events) {
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& [key, inst] : instances) ++held[inst.source];
    const std::size_t mine = held[source];
    using It = std::map<std::string, Instance>::iterator;
    auto oldest = [&](auto&& eligible) {
      It victim = instances.end();
      for (It it = instances.begin(); it != instances.end(); ++it)
        if (eligible(it->second) &&
            (victim == instances.end() || it->second.arrival < victim->second.arrival))
          victim = it;
      return victim;
    };
    It victim = instances.end();
    if (mine >= limits.instances_per_source) {
      victim = oldest([&](const Instance& i) { return !i.emitted && i.source == source; });
    } else if (instances.size() >= limits.instances) {
      std::size_t most = 0;
      for (const auto& [host, n] : held) most = std::max(most, n);
      auto busiest = [&](const Instance& i) { return held[i.source] == most; };
      victim = oldest([&](const Instance& i) { return !i.emitted && busiest(i); });
      if (victim == instances.end()) victim = oldest([&](const Instance& i) { return !i.emitted; });
      if (victim == instances.end() && most > mine + 1) victim = oldest(busiest);
    } else {
      return true;
    }
    if (victim == instances.end()) return false;
    const std::string key = victim->first;
    remove_instance(key, events);
    return true;
  }

  bool has_address(const Instance& inst) const {
    if (!inst.srv) return false;
    auto h = hosts.find(dns_name_key(inst.srv->target));
    return h != hosts.end() && !h->second.empty();
  }
  bool complete(const Instance& inst) const { return inst.txt && has_address(inst); }

  // Makes missing records due at the next tick and starts the back-off from the shortest interval
  // again.
  void reset_asking(Instance& inst, Clock::time_point now) {
    inst.next_ask = now;
    inst.ask_interval = timings.first_query_interval;
  }

  // Works in two passes, because a flush has to know all addresses the packet states before it
  // ends the others.
  void apply_addresses(const MdnsPacket& p, unsigned interface_index, Clock::time_point now) {
    // Per host and family: what this packet says, and whether it asks to flush the rest.
    struct Fresh {
      std::vector<const MdnsRecord*> records;
      bool flush = false;
    };
    // The bool is true for IPv4, so a flush by A records leaves the host's AAAA records alone.
    std::map<std::pair<std::string, bool>, Fresh> fresh;
    for (const auto& r : p.records) {
      if ((r.type != dns_type::A && r.type != dns_type::AAAA) || !r.address) continue;
      const std::string host = dns_name_key(r.name);
      if (!hosts.count(host) && !targeted(host)) continue;  // nobody's SRV target: not kept
      auto& f = fresh[{host, r.address->is_v4()}];
      f.records.push_back(&r);
      f.flush |= r.cache_flush;
    }
    for (auto& [key, f] : fresh) {
      auto& known = hosts[key.first];
      if (f.flush) {
        // Only records of the same name and type that are older than a second go.
        for (auto& a : known) {
          if (a.address.is_v4() != key.second) continue;
          // Spares addresses from a packet just before: one heard 0.4 s ago stays, one heard 5 s
          // ago ends in a second unless restated.
          if (now - a.life.received <= std::chrono::seconds(1)) continue;
          const bool restated =
              std::any_of(f.records.begin(), f.records.end(),
                          [&](const MdnsRecord* r) { return *r->address == a.address; });
          if (!restated) a.life.end_soon(now);
        }
      }
      for (const MdnsRecord* r : f.records) {
        auto it = std::find_if(known.begin(), known.end(),
                               [&](const Addr& k) { return k.address == *r->address; });
        if (it == known.end()) {
          // A goodbye for an unknown address has nothing to end, and a full host takes no new
          // ones. Known addresses are still renewed below.
          if (r->ttl == 0 || known.size() >= limits.addresses_per_host) continue;
          known.push_back(Addr{*r->address, interface_index, life(now, r->ttl)});
          continue;
        }
        it->interface_index = interface_index;
        if (r->ttl == 0)
          it->life.end_soon(now);
        else
          it->life = life(now, r->ttl);
      }
    }
  }

  // What an instance resolves to now; nothing when a record it needs is missing or has run
  // out.
  std::optional<ResolvedService> resolution(const Instance& inst, Clock::time_point now) const {
    if (!inst.srv || !inst.txt) return std::nullopt;
    if (inst.srv->life.expiry() <= now || inst.txt->life.expiry() <= now) return std::nullopt;
    auto h = hosts.find(dns_name_key(inst.srv->target));
    if (h == hosts.end()) return std::nullopt;
    ResolvedService s;
    s.full_name = inst.name;
    s.port = inst.srv->port;
    s.txt = inst.txt->props;
    for (const auto& a : h->second) {
      if (a.life.expiry() <= now) continue;
      if (a.address.is_v4()) {
        s.ipv4.push_back(a.address.to_v4());
        s.addresses.push_back(a.address);
      } else {
        // A link-local address means nothing without the link it was heard on.
        auto v6 = a.address.to_v6();
        if (is_link_local(a.address)) v6.scope_id(a.interface_index);
        s.addresses.push_back(v6);
      }
    }
    if (s.addresses.empty()) return std::nullopt;
    return s;
  }

  // Reports what resolved or changed, and as removed what was listed and no longer resolves.
  void resolve_all(Clock::time_point now, std::vector<BrowseEvent>& events) {
    for (auto& [key, inst] : instances) {
      auto s = resolution(inst, now);
      if (!s) {
        if (inst.emitted) events.push_back(RemovedService{type, inst.name});
        inst.emitted.reset();
        continue;
      }
      if (inst.emitted && *inst.emitted == *s) continue;
      inst.emitted = s;
      events.push_back(std::move(*s));
    }
  }
};

MdnsCache::MdnsCache(std::string service_type, MdnsTimings timings, MdnsCacheLimits limits)
    : s_(std::make_unique<State>()) {
  s_->type = dns_name_key(service_type);
  s_->timings = std::move(timings);
  s_->limits = limits;
}

MdnsCache::~MdnsCache() = default;

std::size_t MdnsCache::instance_count() const { return s_->instances.size(); }
std::size_t MdnsCache::host_count() const { return s_->hosts.size(); }

// Also marks the cache as started, so a tick that follows keeps this schedule. Known instances and
// hosts are left as they are.
void MdnsCache::restart_queries(Clock::time_point now) {
  s_->started = true;
  s_->next_type_query = now;
  s_->type_interval = s_->timings.first_query_interval;
}

std::vector<BrowseEvent> MdnsCache::on_response(const MdnsPacket& p, unsigned interface_index,
                                                const asio::ip::address& source,
                                                Clock::time_point now) {
  auto& s = *s_;
  std::vector<BrowseEvent> events;
  for (const auto& r : p.records) {
    if (r.type != dns_type::PTR || dns_name_key(r.name) != s.type) continue;
    const std::string key = dns_name_key(r.target);
    if (r.ttl == 0) {
      s.remove_instance(key, events);
      continue;
    }
    auto it = s.instances.find(key);
    if (it == s.instances.end()) {
      if (!s.make_room(source, events)) continue;
      it = s.instances.emplace(key, Instance{}).first;
      it->second.name = r.target;
      it->second.source = source;
      it->second.arrival = s.arrivals++;
      s.reset_asking(it->second, now);
    }
    it->second.ptr = s.life(now, r.ttl);
  }
  for (const auto& r : p.records) {
    if (r.type != dns_type::SRV && r.type != dns_type::TXT) continue;
    auto it = s.instances.find(dns_name_key(r.name));
    if (it == s.instances.end()) continue;
    Instance& inst = it->second;
    if (r.type == dns_type::SRV) {
      if (r.ttl == 0) {
        if (inst.srv) inst.srv->life.end_soon(now);
      } else {
        if (!inst.srv || !dns_name_equal(inst.srv->target, r.target)) s.reset_asking(inst, now);
        inst.srv = Srv{r.target, r.port, s.life(now, r.ttl)};
      }
    } else if (r.ttl == 0) {
      if (inst.txt) inst.txt->life.end_soon(now);
    } else {
      inst.txt = Txt{parse_txt(r.txt), s.life(now, r.ttl)};
    }
  }
  s.apply_addresses(p, interface_index, now);
  s.resolve_all(now, events);
  return events;
}

MdnsCache::Due MdnsCache::on_tick(Clock::time_point now) {
  auto& s = *s_;
  Due due;
  auto ask = [&](const std::string& name, std::uint16_t type) {
    const bool asked = std::any_of(due.questions.begin(), due.questions.end(), [&](const auto& q) {
      return q.type == type && dns_name_equal(q.name, name);
    });
    if (!asked) due.questions.push_back({name, type, false});
  };
  // Asks once for each refresh point passed (several passed at once make one question).
  auto refresh = [&](Life& l, const std::string& name, std::uint16_t type) {
    if (l.next_refresh() > now) return;
    while (l.refreshes < 4 && l.next_refresh() <= now) ++l.refreshes;
    ask(name, type);
  };

  if (!s.started) restart_queries(now);
  if (now >= s.next_type_query) {
    ask(s.type, dns_type::PTR);
    s.next_type_query = now + s.type_interval;
    s.type_interval = std::min(s.type_interval * 2, s.timings.max_query_interval);
  }

  std::vector<std::string> gone;
  for (auto& [key, inst] : s.instances) {
    if (inst.ptr.expiry() <= now) {
      gone.push_back(key);
      continue;
    }
    refresh(inst.ptr, s.type, dns_type::PTR);
    if (inst.srv && inst.srv->life.expiry() <= now) inst.srv.reset();
    if (inst.txt && inst.txt->life.expiry() <= now) inst.txt.reset();
    if (inst.srv) refresh(inst.srv->life, inst.name, dns_type::SRV);
    if (inst.txt) refresh(inst.txt->life, inst.name, dns_type::TXT);
  }
  for (const auto& key : gone) s.remove_instance(key, due.events);

  // Addresses: expired ones go, hosts nobody names any more go, the rest are refreshed.
  std::set<std::string> targets;
  for (const auto& [key, inst] : s.instances)
    if (inst.srv) targets.insert(dns_name_key(inst.srv->target));
  for (auto it = s.hosts.begin(); it != s.hosts.end();) {
    std::erase_if(it->second, [&](const Addr& a) { return a.life.expiry() <= now; });
    if (!targets.count(it->first)) {
      it = s.hosts.erase(it);
      continue;
    }
    for (auto& a : it->second)
      refresh(a.life, it->first, a.address.is_v4() ? dns_type::A : dns_type::AAAA);
    ++it;
  }

  // What an instance still lacks is asked for at intervals that double while it stays
  // missing, up to the longest query interval.
  for (auto& [key, inst] : s.instances) {
    if (s.complete(inst)) {
      s.reset_asking(inst, now);
      continue;
    }
    if (now < inst.next_ask) continue;
    if (!inst.srv) ask(inst.name, dns_type::SRV);
    if (!inst.txt) ask(inst.name, dns_type::TXT);
    if (inst.srv && !s.has_address(inst)) {
      ask(inst.srv->target, dns_type::A);
      ask(inst.srv->target, dns_type::AAAA);
    }
    inst.next_ask = now + inst.ask_interval;
    inst.ask_interval = std::min(inst.ask_interval * 2, s.timings.max_query_interval);
  }

  s.resolve_all(now, due.events);
  return due;
}

// Gives the earliest of the next type query, every expiry and refresh point, and the next question
// for incomplete instances. Before the first tick it is min(), so that tick is due at once.
MdnsCache::Clock::time_point MdnsCache::next_due() const {
  const auto& s = *s_;
  if (!s.started) return Clock::time_point::min();
  auto due = s.next_type_query;
  auto consider = [&](const Life& l) { due = std::min({due, l.expiry(), l.next_refresh()}); };
  for (const auto& [key, inst] : s.instances) {
    consider(inst.ptr);
    if (inst.srv) consider(inst.srv->life);
    if (inst.txt) consider(inst.txt->life);
    // A complete instance has next_ask set to the time of the last tick; counting it would make
    // the cache seem due all the time.
    if (!s.complete(inst)) due = std::min(due, inst.next_ask);
  }
  for (const auto& [host, list] : s.hosts)
    for (const auto& a : list) consider(a.life);
  return due;
}

}  // namespace orvo_desktop::cast
