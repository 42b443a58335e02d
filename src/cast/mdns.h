#pragma once
// A small multicast DNS service browser on Asio UDP sockets: queries a service type,
// resolves its instances from PTR, SRV, TXT, A and AAAA records, and reports instances
// that resolve, change and go away.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "framework/result.h"

namespace orvo_desktop::cast {

// ---- Packets --------------------------------------------------------------------------

namespace dns_type {
inline constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255;
}

struct MdnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  bool unicast_response = false;
};

struct MdnsRecord {
  std::string name;  // dotted, with a trailing dot
  std::uint16_t type = 0;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::string target;                               // PTR and SRV
  std::uint16_t port = 0;                           // SRV
  std::vector<std::string> txt;                     // TXT character strings, raw bytes
  std::optional<boost::asio::ip::address> address;  // A and AAAA
};

struct MdnsPacket {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<MdnsQuestion> questions;
  std::vector<MdnsRecord> records;  // answers, authority and additional records in order
};

// Parses one packet. Nothing on the wire can make it fail other than by giving nothing:
// compression pointers must point backwards, names are bounded, lengths are checked.
// Records of other types are skipped; a record of a known type with malformed data too.
std::optional<MdnsPacket> parse_mdns_packet(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions);
// Appends a name in wire form without compression; false when a label is too long.
bool put_dns_name(std::vector<std::uint8_t>& out, std::string_view name);

// Case-insensitive (ASCII) comparison of DNS names.
bool dns_name_equal(std::string_view a, std::string_view b);
std::string dns_name_key(std::string_view name);

// ---- Browse events ----------------------------------------------------------------------

// A TXT property as announced: "key=value", or a key alone.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // raw bytes
  bool operator==(const TxtProperty&) const = default;
};
using TxtProperties = std::vector<TxtProperty>;
TxtProperties parse_txt(const std::vector<std::string>& strings);
// The value of a key, looked up without regard to letter case: nothing when the key is
// absent; the empty text when it has no value or a value that is not UTF-8.
std::optional<std::string> txt_value(const TxtProperties& props, std::string_view key);

struct ResolvedService {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address_v4> ipv4;
  std::vector<boost::asio::ip::address> addresses;
  TxtProperties txt;
  bool operator==(const ResolvedService&) const = default;
};
struct RemovedService {
  std::string service_type;
  std::string full_name;
};
struct OtherBrowseEvent {
  std::string what;
};
using BrowseEvent = std::variant<ResolvedService, RemovedService, OtherBrowseEvent>;
using BrowseChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BrowseEvent)>;
using BrowseReceiver = std::shared_ptr<BrowseChannel>;

// What discovery needs of a browser daemon. Tests substitute their own.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  virtual framework::Result<BrowseReceiver> browse(std::string service_type) = 0;
  // Stops browsing and closes every receiver; safe to call more than once.
  virtual void shutdown() = 0;
};
using MdnsDaemonPtr = std::shared_ptr<MdnsDaemon>;
using MdnsDaemonFactory = std::function<framework::Result<MdnsDaemonPtr>()>;

// ---- The browser on UDP --------------------------------------------------------------

struct MdnsInterface {
  std::string name;
  unsigned index = 0;
  std::optional<boost::asio::ip::address_v4> ipv4;
  bool ipv6 = false;  // the interface has an IPv6 address: also browse ff02::fb there
};
using MdnsInterfaceProvider = std::function<std::vector<MdnsInterface>()>;
// Up, multicast-capable, non-loopback interfaces of this machine.
std::vector<MdnsInterface> system_mdns_interfaces();

using MdnsClock = std::chrono::steady_clock;

struct MdnsTimings {
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds max_query_interval{3600 * 1000};
  // The longest the browser sleeps between looks at its cache (in real time).
  std::chrono::milliseconds maintenance_tick{1000};
  std::uint16_t port = 5353;
  // The time the cache runs on; the steady clock when empty. Tests move it by hand.
  std::function<MdnsClock::time_point()> clock;
};

// How much one browse keeps at most, whatever the network announces.
struct MdnsCacheLimits {
  std::size_t instances = 256;
  // What one host (one source address) may hold, so that a host announcing hundreds of
  // services cannot keep the devices switched on after it out of the list.
  std::size_t instances_per_source = 32;
  std::size_t addresses_per_host = 16;
};

// The records of one browse and what they call for, without sockets or timers: responses go
// in, and a tick at a given time gives the browse events and the questions that are due.
// Every cached record is asked for again at 80, 85, 90 and 95 % of its lifetime (plus up to
// 2 % at random) and dropped only when its lifetime ends unanswered. Address records are
// kept only for hosts that a service's SRV record names, each with the interface it came in
// on. Instances that do not resolve are asked for at growing intervals.
//
// A listed instance whose SRV or TXT record or whose last address runs out unanswered is
// reported removed (a device switched off without a goodbye); while its PTR record lives it
// is still asked for, and it is reported again when it answers. When the limits are reached,
// an instance that never resolved gives way before one that did.
class MdnsCache {
 public:
  using Clock = MdnsClock;
  MdnsCache(std::string service_type, MdnsTimings timings, MdnsCacheLimits limits = {});
  ~MdnsCache();
  MdnsCache(const MdnsCache&) = delete;
  MdnsCache& operator=(const MdnsCache&) = delete;

  // Applies a response that came from `source` on the interface of that index.
  std::vector<BrowseEvent> on_response(const MdnsPacket& packet, unsigned interface_index,
                                       const boost::asio::ip::address& source,
                                       Clock::time_point now);
  struct Due {
    std::vector<BrowseEvent> events;
    std::vector<MdnsQuestion> questions;
  };
  // Expires what has run out and gives the questions due by now.
  Due on_tick(Clock::time_point now);
  // The earliest time something will be due.
  Clock::time_point next_due() const;
  // The network changed: the service type is asked for again from the first interval on.
  void restart_queries(Clock::time_point now);

  std::size_t instance_count() const;
  std::size_t host_count() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Starts a browser daemon on the executor. Fails with a text when no socket can be opened.
// The interfaces are taken again whenever the system reports a change of its links or
// addresses, and the browse asks on the new ones.
framework::Result<MdnsDaemonPtr> start_mdns_browser(boost::asio::any_io_executor executor,
                                                    MdnsInterfaceProvider interfaces,
                                                    MdnsTimings timings = {});
MdnsDaemonFactory mdns_browser_factory(boost::asio::any_io_executor executor,
                                       MdnsInterfaceProvider interfaces, MdnsTimings timings = {});

}  // namespace orvo_desktop::cast
