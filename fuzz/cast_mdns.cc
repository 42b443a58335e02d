// Feeds the multicast DNS parser and the browse cache. The input is a sequence of steps:
// raw packets (parsed, then given to the cache), packets made of records about a few
// names (so that instances, their hosts and their addresses meet), and clock steps with a
// tick. The cache must stay within its limits whatever comes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cast/mdns.h"

namespace {

using namespace orvo_desktop::cast;

struct Input {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool empty() const { return pos >= data.size(); }
  std::uint8_t u8() { return pos < data.size() ? data[pos++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
};

constexpr const char* kType = "_googlecast._tcp.local.";
const char* const kInstances[] = {"a._googlecast._tcp.local.", "B._googlecast._tcp.local.",
                                  "c._googlecast._tcp.local.", "d._googlecast._tcp.local.",
                                  "e._googlecast._tcp.local.", "f._googlecast._tcp.local."};
const char* const kHosts[] = {"h1.local.", "H2.local.", "h3.local."};

MdnsRecord made_record(Input& in) {
  MdnsRecord r;
  const std::uint8_t kind = in.u8();
  const std::uint8_t pick = in.u8();
  r.cache_flush = kind & 0x80;
  // Lifetimes: mostly short ones, sometimes any 32-bit value.
  r.ttl = (kind & 0x40) ? in.u32() : in.u8();
  const char* instance = kInstances[pick % std::size(kInstances)];
  const char* host = kHosts[(pick >> 4) % std::size(kHosts)];
  switch (kind % 5) {
    case 0:
      r.name = kType;
      r.type = dns_type::PTR;
      r.target = instance;
      break;
    case 1:
      r.name = instance;
      r.type = dns_type::SRV;
      r.target = host;
      r.port = in.u16();
      break;
    case 2:
      r.name = instance;
      r.type = dns_type::TXT;
      r.txt = {"id=" + std::to_string(pick % 3), "fn=x"};
      break;
    case 3: {
      r.name = host;
      r.type = dns_type::A;
      r.address = boost::asio::ip::address_v4(in.u8() % 8 + (10u << 24));
      break;
    }
    default: {
      r.name = host;
      r.type = dns_type::AAAA;
      boost::asio::ip::address_v6::bytes_type b{};
      b[0] = (in.u8() & 1) ? 0xfe : 0x20;
      b[1] = b[0] == 0xfe ? 0x80 : 0x01;
      b[15] = in.u8() % 8;
      r.address = boost::asio::ip::address_v6(b);
      break;
    }
  }
  return r;
}

// A few hosts on the link, so that one of them can reach its own limit.
boost::asio::ip::address source(std::uint8_t op) {
  return boost::asio::ip::address_v4((10u << 24) + 100 + (op >> 6));
}

// A removal names only what is listed, and what is listed stays within the limits.
void follow(std::set<std::string>& listed, const std::vector<BrowseEvent>& events,
            const MdnsCacheLimits& limits) {
  for (const auto& e : events) {
    if (auto* r = std::get_if<ResolvedService>(&e)) listed.insert(dns_name_key(r->full_name));
    if (auto* r = std::get_if<RemovedService>(&e)) {
      if (listed.erase(dns_name_key(r->full_name)) != 1) std::abort();
    }
  }
  if (listed.size() > limits.instances) std::abort();
}

void check(const MdnsCache& cache, const MdnsCacheLimits& limits) {
  if (cache.instance_count() > limits.instances) std::abort();
  // Hosts are kept only while some instance names them.
  if (cache.host_count() > limits.instances) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::span<const std::uint8_t>(data, size)};
  MdnsCacheLimits limits;
  limits.instances = 4;
  limits.instances_per_source = 3;
  limits.addresses_per_host = 3;
  std::set<std::string> listed;
  MdnsCache cache(kType, MdnsTimings{}, limits);
  auto now = MdnsClock::time_point() + std::chrono::hours(24);
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    switch (op % 3) {
      case 0: {
        // Steps from a millisecond to about two hours.
        const std::uint16_t step = in.u16();
        now +=
            (op & 0x80) ? std::chrono::milliseconds(step) * 100 : std::chrono::milliseconds(step);
        auto due = cache.on_tick(now);
        follow(listed, due.events, limits);
        if (due.questions.size() > 4 * (limits.instances * 8 + 1)) std::abort();
        break;
      }
      case 1: {
        MdnsPacket p;
        p.response = true;
        const unsigned count = in.u8() % 8 + 1;
        for (unsigned i = 0; i < count && !in.empty(); ++i) p.records.push_back(made_record(in));
        follow(listed, cache.on_response(p, op >> 3, source(op), now), limits);
        break;
      }
      default: {
        const std::size_t length = std::min<std::size_t>(in.u16(), in.data.size() - in.pos);
        const auto bytes = in.data.subspan(in.pos, length);
        in.pos += length;
        if (auto p = parse_mdns_packet(bytes); p && p->response)
          follow(listed, cache.on_response(*p, op >> 3, source(op), now), limits);
        break;
      }
    }
    check(cache, limits);
  }
  // A packet as a whole, too, for the parser alone.
  (void)parse_mdns_packet(std::span<const std::uint8_t>(data, size));
  return 0;
}
