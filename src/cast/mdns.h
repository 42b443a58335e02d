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

struct MdnsTimings {
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds max_query_interval{3600 * 1000};
  std::chrono::milliseconds maintenance_tick{1000};
  std::uint16_t port = 5353;
};

// Starts a browser daemon on the executor. Fails with a text when no socket can be opened.
framework::Result<MdnsDaemonPtr> start_mdns_browser(boost::asio::any_io_executor executor,
                                                    std::vector<MdnsInterface> interfaces,
                                                    MdnsTimings timings = {});
MdnsDaemonFactory mdns_browser_factory(boost::asio::any_io_executor executor,
                                       MdnsInterfaceProvider interfaces, MdnsTimings timings = {});

}  // namespace orvo_desktop::cast
