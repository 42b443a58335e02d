/*
 * Browses multicast DNS on one IPv4 and one IPv6 socket and hands the results to a channel. After
 * open and browse, up to four coroutines share one strand: a receive loop per socket feeds
 * responses to the cache, a maintenance loop sends the questions that fall due, and a monitor loop
 * follows interface changes. They meet in the cache and in the timer, which is cancelled whenever
 * the maintenance loop should look again early. Each coroutine owns a reference to the browser, so
 * shutdown has to be called to end them; dropping the outside pointer is not enough.
 */
#include "cast/mdns.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/descriptors.h"

namespace orvo_desktop::cast {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- Interfaces -----------------------------------------------------------------------

std::vector<MdnsInterface> system_mdns_interfaces() {
  std::vector<MdnsInterface> out;
  // getifaddrs gives one entry per address, so an interface with both families appears several
  // times; entries are merged by interface index.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address can come with a null ifa_addr.
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const MdnsInterface& m) { return m.index == index; });
    if (it == out.end()) {
      out.push_back(MdnsInterface{i->ifa_name, index, std::nullopt, false});
      // push_back may have moved the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    // The first IPv4 address wins; later ones of the same interface are ignored. The kernel's
    // value is in network order and address_v4 takes host order: bytes 192, 168, 1, 5 become
    // 0xC0A80105.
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

const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");

// A socket that tells of link and address changes on this machine.
int open_route_monitor() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sockets, timer, cache and interface list are used on the strand once browse has started the
// tasks; open runs before that, while nobody else has the object. shared_from_this requires that
// it is created through make_shared.
class UdpBrowser final : public MdnsDaemon, public std::enable_shared_from_this<UdpBrowser> {
 public:
  UdpBrowser(asio::any_io_executor ex, MdnsInterfaceProvider provider, MdnsTimings t)
      : strand_(asio::make_strand(ex)),
        v4_(strand_),
        v6_(strand_),
        monitor_(strand_),
        timer_(strand_),
        provider_(std::move(provider)),
        timings_(t) {
    if (!timings_.clock) timings_.clock = [] { return MdnsClock::now(); };
  }

  // One working address family is enough. When both fail, the text carries the IPv4 error, saved
  // before close overwrites ec.
  framework::Result<void> open() {
    interfaces_ = provider_();
    boost::system::error_code ec, first_error;
    if (open_v4(ec)) {
      open_any_ = true;
    } else {
      first_error = ec;
      v4_.close(ec);
    }
    if (open_v6(ec)) {
      open_any_ = true;
    } else {
      v6_.close(ec);
    }
    if (!open_any_)
      return framework::fail("Unable to browse multicast DNS (" + first_error.message() + ")");
    // Joining comes after both opens because join skips a socket that is not open.
    for (const auto& i : interfaces_) join(i);
    // The monitor is optional: without it browsing works, but later interface changes go
    // unnoticed.
    if (const int fd = open_route_monitor(); fd >= 0) monitor_.assign(fd, ec);
    return {};
  }

  framework::Result<BrowseReceiver> browse(std::string service_type) override {
    // Held throughout, so a shutdown from another thread comes either before the check or after
    // the tasks are spawned.
    std::lock_guard lock(mutex_);
    if (shut_down_) return framework::fail("The multicast DNS browser has shut down");
    if (receiver_) return framework::fail("The multicast DNS browser is already browsing");
    // Holds 64 unread events; beyond that emit waits until the reader catches up.
    receiver_ = std::make_shared<BrowseChannel>(strand_, 64);
    // Made before the tasks that use it start on the strand, and touched only by them.
    cache_.emplace(std::move(service_type), timings_);
    // Copied into each coroutine, which keeps the sockets and cache alive across its suspensions.
    auto self = shared_from_this();
    if (v4_.is_open()) asio::co_spawn(strand_, receive_loop(self, v4_), asio::detached);
    if (v6_.is_open()) asio::co_spawn(strand_, receive_loop(self, v6_), asio::detached);
    if (monitor_.is_open()) asio::co_spawn(strand_, follow_interfaces(self), asio::detached);
    asio::co_spawn(strand_, maintenance(self), asio::detached);
    return receiver_;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
    }
    // Closing is posted because the sockets and timer belong to the strand. The closure can read
    // receiver_ without the lock, since browse no longer sets it once shut_down_ is true.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->v4_.close(ec);
      self->v6_.close(ec);
      self->monitor_.close(ec);
      self->timer_.cancel();
      // Wakes an emit that waits on a full channel; its send fails and its loop returns.
      if (self->receiver_) self->receiver_->close();
    });
  }

 private:
  bool open_v4(boost::system::error_code& ec) {
    framework::open_cloexec(v4_, udp::v4(), ec);
    if (ec) return false;
    // Must come before bind: address and port reuse let this socket share the port with another
    // multicast DNS program on the machine.
    v4_.set_option(udp::socket::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(v4_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Each datagram tells which interface it came in on.
    ::setsockopt(v4_.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    v4_.bind(udp::endpoint(asio::ip::address_v4::any(), timings_.port), ec);
    if (ec) return false;
    v4_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    v4_.set_option(asio::ip::multicast::hops(255), ec);
    v4_.non_blocking(true, ec);
    // Failed options are tolerated; only opening and binding decide the result.
    ec.clear();
    return true;
  }

  bool open_v6(boost::system::error_code& ec) {
    framework::open_cloexec(v6_, udp::v6(), ec);
    if (ec) return false;
    // Keeps the IPv6 wildcard bind from also claiming the IPv4 port that v4_ holds.
    v6_.set_option(asio::ip::v6_only(true), ec);
    v6_.set_option(udp::socket::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(v6_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(v6_.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    v6_.bind(udp::endpoint(asio::ip::address_v6::any(), timings_.port), ec);
    if (ec) return false;
    v6_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    v6_.set_option(asio::ip::multicast::hops(255), ec);
    v6_.non_blocking(true, ec);
    ec.clear();
    return true;
  }

  // Errors are dropped on purpose: a changed interface is joined again, and joining a group it is
  // already in merely fails.
  void join(const MdnsInterface& i) {
    boost::system::error_code ec;
    if (i.ipv4 && v4_.is_open())
      v4_.set_option(asio::ip::multicast::join_group(kGroupV4, *i.ipv4), ec);
    if (i.ipv6 && v6_.is_open())
      v6_.set_option(asio::ip::multicast::join_group(kGroupV6, i.index), ec);
  }

  // Reads every datagram waiting on the socket with the index of its arrival interface.
  static asio::awaitable<void> receive_loop(std::shared_ptr<UdpBrowser> self, udp::socket& s) {
    std::vector<std::uint8_t> buf(9000);
    // Aligned because the CMSG macros read cmsghdr structures straight out of it.
    alignas(cmsghdr) char control[256];
    for (;;) {
      // Waits for readiness only; the read itself goes through recvmsg, which also delivers the
      // control data naming the interface.
      auto [ec] =
          co_await s.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !s.is_open() || self->closed()) co_return;
      if (ec) continue;
      for (;;) {
        iovec iov{buf.data(), buf.size()};
        udp::endpoint from;
        msghdr msg{};
        msg.msg_name = from.data();
        // The kernel gets the endpoint's full storage and writes back the length used, which
        // resize then records so that from.address() reads properly.
        msg.msg_namelen = static_cast<socklen_t>(from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
        // Normally means the socket is drained, so control returns to the wait above.
        if (n < 0) break;
        if (msg.msg_namelen <= from.capacity()) from.resize(msg.msg_namelen);
        // Stays 0 when the datagram carries no packet information.
        unsigned index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = static_cast<unsigned>(info.ipi_ifindex);
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = info.ipi6_ifindex;
          }
        }
        auto packet = parse_mdns_packet(std::span(buf.data(), static_cast<std::size_t>(n)));
        // Queries arrive on the same port, this browser's own looped-back ones included, and are
        // skipped.
        if (!packet || !packet->response) continue;
        auto events =
            self->cache_->on_response(*packet, index, from.address(), self->timings_.clock());
        // May suspend while the channel is full, letting the other tasks on the strand run and
        // change the cache meanwhile.
        if (!co_await self->emit(std::move(events))) co_return;
        self->timer_.cancel();  // the next look at the cache may be due sooner now
      }
    }
  }

  // Takes the interfaces again after each burst of link or address changes, joins the
  // groups on the new ones and asks there.
  static asio::awaitable<void> follow_interfaces(std::shared_ptr<UdpBrowser> self) {
    char buf[8192];
    for (;;) {
      auto [ec] = co_await self->monitor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec || self->closed()) co_return;
      // The messages are read only to empty the socket; their content does not matter, as the
      // interfaces are listed afresh. A burst thus costs one listing.
      while (::recv(self->monitor_.native_handle(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      self->take_interfaces();
    }
  }

  void take_interfaces() {
    auto now_list = provider_();
    std::vector<MdnsInterface> fresh;
    for (const auto& i : now_list) {
      auto old = std::find_if(interfaces_.begin(), interfaces_.end(),
                              [&](const MdnsInterface& o) { return o.index == i.index; });
      // New means an unknown index or changed addresses, so an interface that gains an IPv4
      // address after link-up is joined and asked on too.
      if (old == interfaces_.end() || old->ipv4 != i.ipv4 || old->ipv6 != i.ipv6)
        fresh.push_back(i);
    }
    interfaces_ = std::move(now_list);
    // When interfaces only went away there is nobody new to ask; replacing the list already stops
    // queries there.
    if (fresh.empty()) return;
    for (const auto& i : fresh) join(i);
    // Restart first, then wake the maintenance loop, which sends the questions that are now due.
    cache_->restart_queries(timings_.clock());
    timer_.cancel();
  }

  static asio::awaitable<void> maintenance(std::shared_ptr<UdpBrowser> self) {
    for (;;) {
      const auto now = self->timings_.clock();
      auto due = self->cache_->on_tick(now);
      if (!due.questions.empty()) self->send_query(due.questions);
      if (!co_await self->emit(std::move(due.events))) co_return;
      // Can be negative when something is overdue. With the default tick, 5 ms overdue sleeps 1 ms
      // and 3 s ahead sleeps 1000 ms; the upper bound also lets a hand-moved clock be noticed.
      const auto until = self->cache_->next_due() - self->timings_.clock();
      self->timer_.expires_after(std::clamp<MdnsClock::duration>(
          until, std::chrono::milliseconds(1), self->timings_.maintenance_tick));
      // The result is ignored, since expiry and cancellation both mean looking at the cache again;
      // closed() tells a shutdown apart.
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed()) co_return;
    }
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return shut_down_;
  }

  // Sends in order, and returns false when the caller's loop should end: the channel is closed or
  // shutdown has begun. With no events it only checks for shutdown.
  asio::awaitable<bool> emit(std::vector<BrowseEvent> events) {
    for (auto& e : events) {
      auto [ec] = co_await receiver_->async_send(boost::system::error_code{}, std::move(e),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return !closed();
  }

  // Sends the same packet once per interface and family. Errors are ignored so that one failing
  // interface does not keep the query from the rest.
  void send_query(const std::vector<MdnsQuestion>& questions) {
    const auto packet = build_mdns_query(questions);
    boost::system::error_code ec;
    for (const auto& i : interfaces_) {
      if (i.ipv4 && v4_.is_open()) {
        // The outgoing interface is a setting of the whole socket, so it must be set again before
        // each send.
        v4_.set_option(asio::ip::multicast::outbound_interface(*i.ipv4), ec);
        v4_.send_to(asio::buffer(packet), udp::endpoint(kGroupV4, timings_.port), 0, ec);
      }
      if (i.ipv6 && v6_.is_open()) {
        v6_.set_option(asio::ip::multicast::outbound_interface(i.index), ec);
        // ff02::fb is link-local and exists on each link, so a copy of the group gets this
        // interface's scope.
        asio::ip::address_v6 group = kGroupV6;
        group.scope_id(i.index);
        v6_.send_to(asio::buffer(packet), udp::endpoint(group, timings_.port), 0, ec);
      }
    }
  }

  // Declared first because members are initialised in declaration order and the sockets, monitor
  // and timer are built from it.
  asio::strand<asio::any_io_executor> strand_;
  udp::socket v4_, v6_;
  asio::posix::stream_descriptor monitor_;
  asio::steady_timer timer_;
  MdnsInterfaceProvider provider_;
  MdnsTimings timings_;
  bool open_any_ = false;

  std::mutex mutex_;  // guards shut_down_ and the creation of receiver_
  bool shut_down_ = false;
  BrowseReceiver receiver_;

  // Only touched on the strand.
  std::vector<MdnsInterface> interfaces_;
  // Empty until browse, which supplies the service type.
  std::optional<MdnsCache> cache_;
};

}  // namespace

framework::Result<MdnsDaemonPtr> start_mdns_browser(asio::any_io_executor executor,
                                                    MdnsInterfaceProvider interfaces,
                                                    MdnsTimings timings) {
  if (!interfaces) interfaces = system_mdns_interfaces;
  auto browser = std::make_shared<UdpBrowser>(executor, std::move(interfaces), timings);
  // On failure the browser is dropped here, and its destructor closes whatever was opened.
  if (auto r = browser->open(); !r) return framework::fail(r.error());
  return MdnsDaemonPtr(browser);
}

MdnsDaemonFactory mdns_browser_factory(asio::any_io_executor executor,
                                       MdnsInterfaceProvider interfaces, MdnsTimings timings) {
  // Each call starts a separate browser with its own sockets, so a stopped one is replaced, not
  // restarted.
  return [executor, interfaces = std::move(interfaces), timings]() {
    return start_mdns_browser(executor, interfaces, timings);
  };
}

}  // namespace orvo_desktop::cast
