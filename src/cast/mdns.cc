#include "cast/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::cast {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- Interfaces -----------------------------------------------------------------------

std::vector<MdnsInterface> system_mdns_interfaces() {
  std::vector<MdnsInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const MdnsInterface& m) { return m.index == index; });
    if (it == out.end()) {
      out.push_back(MdnsInterface{i->ifa_name, index, std::nullopt, false});
      it = out.end() - 1;
    }
    if (i->ifa_addr->sa_family == AF_INET && !it->ipv4) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      it->ipv4 = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      it->ipv6 = true;
    }
  }
  freeifaddrs(list);
  return out;
}

// ---- The browser ----------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");

class UdpBrowser final : public MdnsDaemon, public std::enable_shared_from_this<UdpBrowser> {
 public:
  UdpBrowser(asio::any_io_executor ex, std::vector<MdnsInterface> ifs, MdnsTimings t)
      : strand_(asio::make_strand(ex)),
        v4_(strand_),
        v6_(strand_),
        timer_(strand_),
        interfaces_(std::move(ifs)),
        timings_(t) {}

  framework::Result<void> open() {
    boost::system::error_code ec, first_error;
    if (open_v4(ec)) {
      open_any_ = true;
    } else {
      first_error = ec;
      v4_.close(ec);
    }
    if (std::any_of(interfaces_.begin(), interfaces_.end(), [](auto& i) { return i.ipv6; })) {
      if (open_v6(ec)) {
        open_any_ = true;
      } else {
        v6_.close(ec);
      }
    }
    if (!open_any_)
      return framework::fail("Unable to browse multicast DNS (" + first_error.message() + ")");
    return {};
  }

  framework::Result<BrowseReceiver> browse(std::string service_type) override {
    std::lock_guard lock(mutex_);
    if (shut_down_) return framework::fail("The multicast DNS browser has shut down");
    if (receiver_) return framework::fail("The multicast DNS browser is already browsing");
    receiver_ = std::make_shared<BrowseChannel>(strand_, 64);
    type_ = dns_name_key(service_type);
    auto self = shared_from_this();
    if (v4_.is_open()) asio::co_spawn(strand_, receive_loop(self, v4_), asio::detached);
    if (v6_.is_open()) asio::co_spawn(strand_, receive_loop(self, v6_), asio::detached);
    asio::co_spawn(strand_, maintenance(self), asio::detached);
    return receiver_;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->v4_.close(ec);
      self->v6_.close(ec);
      self->timer_.cancel();
      if (self->receiver_) self->receiver_->close();
    });
  }

 private:
  struct Srv {
    std::string target;
    std::uint16_t port;
    Clock::time_point expiry;
  };
  struct Txt {
    TxtProperties props;
    Clock::time_point expiry;
  };
  struct Instance {
    std::string name;
    Clock::time_point expiry;
    std::optional<Srv> srv;
    std::optional<Txt> txt;
    std::optional<ResolvedService> emitted;
    Clock::time_point last_query{};
  };
  struct Addr {
    asio::ip::address address;
    Clock::time_point expiry;
  };

  bool open_v4(boost::system::error_code& ec) {
    v4_.open(udp::v4(), ec);
    if (ec) return false;
    v4_.set_option(udp::socket::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(v4_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    v4_.bind(udp::endpoint(asio::ip::address_v4::any(), timings_.port), ec);
    if (ec) return false;
    v4_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    v4_.set_option(asio::ip::multicast::hops(255), ec);
    for (const auto& i : interfaces_) {
      if (!i.ipv4) continue;
      boost::system::error_code jec;
      v4_.set_option(asio::ip::multicast::join_group(kGroupV4, *i.ipv4), jec);
    }
    ec.clear();
    return true;
  }

  bool open_v6(boost::system::error_code& ec) {
    v6_.open(udp::v6(), ec);
    if (ec) return false;
    v6_.set_option(asio::ip::v6_only(true), ec);
    v6_.set_option(udp::socket::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(v6_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    v6_.bind(udp::endpoint(asio::ip::address_v6::any(), timings_.port), ec);
    if (ec) return false;
    v6_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    v6_.set_option(asio::ip::multicast::hops(255), ec);
    for (const auto& i : interfaces_) {
      if (!i.ipv6) continue;
      boost::system::error_code jec;
      v6_.set_option(asio::ip::multicast::join_group(kGroupV6, i.index), jec);
    }
    ec.clear();
    return true;
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<UdpBrowser> self, udp::socket& s) {
    std::vector<std::uint8_t> buf(9000);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !s.is_open()) co_return;
      if (ec) continue;
      auto packet = parse_mdns_packet(std::span(buf.data(), n));
      if (!packet || !packet->response) continue;
      auto events = self->handle(*packet, Clock::now());
      if (!co_await self->emit(std::move(events))) co_return;
    }
  }

  static asio::awaitable<void> maintenance(std::shared_ptr<UdpBrowser> self) {
    auto interval = self->timings_.first_query_interval;
    auto next_query = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      if (now >= next_query || self->refresh_due_) {
        self->refresh_due_ = false;
        self->send_query({{self->type_, dns_type::PTR, false}});
        next_query = now + interval;
        interval = std::min(interval * 2, self->timings_.max_query_interval);
      }
      auto events = self->expire_and_ask(now);
      if (!co_await self->emit(std::move(events))) co_return;
      self->timer_.expires_after(
          std::min<Clock::duration>(self->timings_.maintenance_tick, next_query - Clock::now()));
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed()) co_return;
    }
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return shut_down_;
  }

  asio::awaitable<bool> emit(std::vector<BrowseEvent> events) {
    for (auto& e : events) {
      auto [ec] = co_await receiver_->async_send(boost::system::error_code{}, std::move(e),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return !closed();
  }

  void send_query(const std::vector<MdnsQuestion>& questions) {
    const auto packet = build_mdns_query(questions);
    boost::system::error_code ec;
    for (const auto& i : interfaces_) {
      if (i.ipv4 && v4_.is_open()) {
        v4_.set_option(asio::ip::multicast::outbound_interface(*i.ipv4), ec);
        v4_.send_to(asio::buffer(packet), udp::endpoint(kGroupV4, timings_.port), 0, ec);
      }
      if (i.ipv6 && v6_.is_open()) {
        v6_.set_option(asio::ip::multicast::outbound_interface(i.index), ec);
        asio::ip::address_v6 group = kGroupV6;
        group.scope_id(i.index);
        v6_.send_to(asio::buffer(packet), udp::endpoint(group, timings_.port), 0, ec);
      }
    }
  }

  static Clock::time_point expiry_of(Clock::time_point now, std::uint32_t ttl) {
    return now + std::chrono::seconds(ttl);
  }

  std::vector<BrowseEvent> handle(const MdnsPacket& p, Clock::time_point now) {
    std::vector<BrowseEvent> events;
    for (const auto& r : p.records) {
      if (r.type != dns_type::PTR || dns_name_key(r.name) != type_) continue;
      const std::string key = dns_name_key(r.target);
      if (r.ttl == 0) {
        remove_instance(key, events);
        continue;
      }
      auto& inst = instances_[key];
      if (inst.name.empty()) inst.name = r.target;
      inst.expiry = expiry_of(now, r.ttl);
    }
    std::map<std::string, std::vector<Addr>> fresh;
    std::map<std::string, bool> flush;
    for (const auto& r : p.records) {
      const std::string key = dns_name_key(r.name);
      if (r.type == dns_type::SRV || r.type == dns_type::TXT) {
        auto it = instances_.find(key);
        if (it == instances_.end()) continue;
        if (r.type == dns_type::SRV) {
          if (r.ttl == 0)
            it->second.srv.reset();
          else
            it->second.srv = Srv{r.target, r.port, expiry_of(now, r.ttl)};
        } else {
          if (r.ttl == 0)
            it->second.txt.reset();
          else
            it->second.txt = Txt{parse_txt(r.txt), expiry_of(now, r.ttl)};
        }
      } else if ((r.type == dns_type::A || r.type == dns_type::AAAA) && r.address) {
        if (r.cache_flush) flush[key] = true;
        auto& list = fresh[key];
        list.push_back(Addr{*r.address, r.ttl == 0 ? now : expiry_of(now, r.ttl)});
      }
    }
    for (auto& [host, list] : fresh) {
      auto& known = hosts_[host];
      if (flush[host]) known.clear();
      for (auto& a : list) {
        auto it = std::find_if(known.begin(), known.end(),
                               [&](const Addr& k) { return k.address == a.address; });
        if (it != known.end())
          it->expiry = a.expiry;
        else
          known.push_back(a);
      }
      std::erase_if(known, [&](const Addr& a) { return a.expiry <= now; });
    }
    resolve_all(now, events);
    return events;
  }

  void remove_instance(const std::string& key, std::vector<BrowseEvent>& events) {
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    if (it->second.emitted) events.push_back(RemovedService{type_, it->second.name});
    instances_.erase(it);
  }

  void resolve_all(Clock::time_point now, std::vector<BrowseEvent>& events) {
    for (auto& [key, inst] : instances_) {
      if (!inst.srv || !inst.txt) continue;
      auto h = hosts_.find(dns_name_key(inst.srv->target));
      if (h == hosts_.end()) continue;
      ResolvedService s;
      s.full_name = inst.name;
      s.port = inst.srv->port;
      s.txt = inst.txt->props;
      for (const auto& a : h->second) {
        if (a.expiry <= now) continue;
        if (a.address.is_v4()) s.ipv4.push_back(a.address.to_v4());
        s.addresses.push_back(a.address);
      }
      if (s.addresses.empty()) continue;
      if (inst.emitted && *inst.emitted == s) continue;
      inst.emitted = s;
      events.push_back(std::move(s));
    }
  }

  std::vector<BrowseEvent> expire_and_ask(Clock::time_point now) {
    std::vector<BrowseEvent> events;
    std::vector<std::string> gone;
    std::vector<MdnsQuestion> questions;
    for (auto& [key, inst] : instances_) {
      if (inst.expiry <= now) {
        gone.push_back(key);
        continue;
      }
      if (inst.srv && inst.srv->expiry <= now) inst.srv.reset();
      if (inst.txt && inst.txt->expiry <= now) inst.txt.reset();
      bool missing = !inst.srv || !inst.txt;
      if (inst.srv) {
        auto h = hosts_.find(dns_name_key(inst.srv->target));
        const bool have =
            h != hosts_.end() && std::any_of(h->second.begin(), h->second.end(),
                                             [&](const Addr& a) { return a.expiry > now; });
        if (!have) {
          questions.push_back({inst.srv->target, dns_type::A, false});
          questions.push_back({inst.srv->target, dns_type::AAAA, false});
          missing = true;
        }
      }
      if (missing && now - inst.last_query >= timings_.first_query_interval) {
        inst.last_query = now;
        questions.push_back({inst.name, dns_type::SRV, false});
        questions.push_back({inst.name, dns_type::TXT, false});
      }
    }
    for (const auto& key : gone) remove_instance(key, events);
    for (auto& [host, list] : hosts_)
      std::erase_if(list, [&](const Addr& a) { return a.expiry <= now; });
    if (!questions.empty()) send_query(questions);
    return events;
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket v4_, v6_;
  asio::steady_timer timer_;
  std::vector<MdnsInterface> interfaces_;
  MdnsTimings timings_;
  bool open_any_ = false;

  std::mutex mutex_;  // guards shut_down_ and the creation of receiver_
  bool shut_down_ = false;
  BrowseReceiver receiver_;

  // Only touched on the strand.
  std::string type_;
  bool refresh_due_ = false;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::vector<Addr>> hosts_;
};

}  // namespace

framework::Result<MdnsDaemonPtr> start_mdns_browser(asio::any_io_executor executor,
                                                    std::vector<MdnsInterface> interfaces,
                                                    MdnsTimings timings) {
  auto browser = std::make_shared<UdpBrowser>(executor, std::move(interfaces), timings);
  if (auto r = browser->open(); !r) return framework::fail(r.error());
  return MdnsDaemonPtr(browser);
}

MdnsDaemonFactory mdns_browser_factory(asio::any_io_executor executor,
                                       MdnsInterfaceProvider interfaces, MdnsTimings timings) {
  return [executor, interfaces = std::move(interfaces), timings]() {
    return start_mdns_browser(executor, interfaces ? interfaces() : system_mdns_interfaces(),
                              timings);
  };
}

}  // namespace orvo_desktop::cast
