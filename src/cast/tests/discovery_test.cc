/*
 * Checks the pure parts of discovery with no network or threads: choosing a device from a resolved
 * service, keeping and listing the device map, and parsing and building mDNS packets. Most choices
 * are tables of labelled cases, so a failure names the rule that broke. The large packet is put
 * together byte by byte with its offsets remembered, which lets later names point back into
 * earlier ones just as compressed DNS names do. Its TXT strings are then turned into properties of
 * the same type that the device choice reads.
 */
#include "cast/discovery.h"

#include <gtest/gtest.h>

#include "cast/mdns.h"

namespace orvo_desktop::cast {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

ResolvedService svc(std::vector<std::string> addrs, TxtProperties txt, std::uint16_t port = 8009) {
  ResolvedService s;
  s.full_name = "x._googlecast._tcp.local.";
  s.port = port;
  for (const auto& a : addrs) {
    auto ip = make_address(a);
    // An IPv4 address goes into both lists, an IPv6 address only into `addresses`. The given order
    // is kept, so a case can show that the choice is not simply the first entry.
    if (ip.is_v4()) s.ipv4.push_back(ip.to_v4());
    s.addresses.push_back(ip);
  }
  s.txt = std::move(txt);
  return s;
}

TEST(CastDeviceFromService, PicksAddressNameAndModel) {
  struct Case {
    const char* what;
    ResolvedService service;
    std::optional<std::string> address;  // nothing: no device
    std::string name;
    std::string model;
  };
  const TxtProperties full = {{"id", "abc"}, {"fn", "Living Room"}, {"md", "TV"}};
  const std::vector<Case> cases = {
      {"smallest non-loopback IPv4", svc({"192.168.1.20", "127.0.0.1", "10.0.0.5"}, full),
       "10.0.0.5", "Living Room", "TV"},
      {"loopback only", svc({"127.0.0.1", "::1"}, full), std::nullopt, "", ""},
      {"IPv6 when no usable IPv4", svc({"127.0.0.2", "::1", "fe80::1", "2001:db8::1"}, full),
       "fe80::1", "Living Room", "TV"},
      {"link-local IPv6 keeps the interface it was heard on", svc({"127.0.0.1", "fe80::1%5"}, full),
       "fe80::1%5", "Living Room", "TV"},
      {"other IPv6 carries no scope", svc({"2001:db8::1%5"}, full), "2001:db8::1", "Living Room",
       "TV"},
      {"name falls back to model", svc({"10.0.0.1"}, {{"id", "abc"}, {"fn", ""}, {"md", "TV"}}),
       "10.0.0.1", "TV", "TV"},
      {"name falls back to Chromecast", svc({"10.0.0.1"}, {{"ID", "abc"}}), "10.0.0.1",
       "Chromecast", ""},
      {"keys without regard to case", svc({"10.0.0.1"}, {{"Id", "abc"}, {"FN", "Den"}}), "10.0.0.1",
       "Den", ""},
      {"non-UTF-8 name reads empty",
       svc({"10.0.0.1"}, {{"id", "abc"}, {"fn", std::string("\xff\xfe")}, {"md", "M"}}), "10.0.0.1",
       "M", "M"},
      {"no id", svc({"10.0.0.1"}, {{"fn", "Den"}}), std::nullopt, "", ""},
      {"empty id", svc({"10.0.0.1"}, {{"id", ""}}), std::nullopt, "", ""},
      {"id without value", svc({"10.0.0.1"}, {{"id", std::nullopt}}), std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto d = cast_device_from_service(c.service);
    // Stops the test when presence differs, so *c.address below is read only for cases that name
    // an address.
    ASSERT_EQ(d.has_value(), c.address.has_value()) << c.what;
    if (!d) continue;
    // Address equality includes the IPv6 scope, so this tells fe80::1%5 from fe80::1 and catches a
    // scope left on 2001:db8::1.
    EXPECT_EQ(d->address.address(), make_address(*c.address)) << c.what;
    EXPECT_EQ(d->address.port(), 8009) << c.what;
    EXPECT_EQ(d->id, "abc") << c.what;
    EXPECT_EQ(d->name, c.name) << c.what;
    EXPECT_EQ(d->model, c.model) << c.what;
  }
}

CastDevice dev(std::string id, std::string name, std::string ip = "10.0.0.1",
               std::uint16_t port = 8009) {
  return CastDevice{id, name, "", asio::ip::tcp::endpoint(make_address(ip), port)};
}

TEST(CastDeviceRegistry, UpsertReportsOnlyRealChanges) {
  DeviceMap m;
  EXPECT_TRUE(upsert_cast_device(m, "a", dev("1", "A")));
  EXPECT_FALSE(upsert_cast_device(m, "a", dev("1", "A")));
  EXPECT_TRUE(upsert_cast_device(m, "a", dev("1", "B")));
  EXPECT_TRUE(upsert_cast_device(m, "a", dev("1", "B", "10.0.0.2")));
  EXPECT_TRUE(upsert_cast_device(m, "a", dev("1", "B", "10.0.0.2", 8010)));
  EXPECT_TRUE(upsert_cast_device(m, "a", dev("1", "B", "::ffff:10.0.0.2", 8010)));
  // An empty device removes the entry and reports a change; removing a key that is already absent
  // reports none.
  EXPECT_TRUE(upsert_cast_device(m, "a", std::nullopt));
  EXPECT_FALSE(upsert_cast_device(m, "a", std::nullopt));
  EXPECT_TRUE(m.empty());
}

TEST(CastDeviceRegistry, ListsSortedByLowerCaseNameWithOneEntryPerId) {
  for (int order = 0; order < 3; ++order) {
    DeviceMap m;
    std::vector<std::pair<std::string, CastDevice>> all = {
        {"b", dev("1", "beta")}, {"A", dev("2", "Alpha")}, {"a2", dev("3", "alpha2")}};
    // Starts the insertion at a different element in each round (0, 1, 2), so the sorted result is
    // shown not to depend on arrival order.
    std::rotate(all.begin(), all.begin() + order, all.end());
    for (auto& [k, d] : all) upsert_cast_device(m, k, d);
    std::vector<std::string> names;
    for (const auto& d : list_cast_devices(m)) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  }
  DeviceMap twice;
  upsert_cast_device(twice, "first", dev("same", "Zed"));
  upsert_cast_device(twice, "second", dev("same", "Bar"));
  // Two services carry the same id and only one entry is listed: "Bar", the name that sorts before
  // "Zed".
  EXPECT_EQ(list_cast_devices(twice), (std::vector<CastDeviceInfo>{{"same", "Bar", ""}}));
  EXPECT_EQ(cast_device_list_json(list_cast_devices(DeviceMap{})).dump(), "[]");
  // Needs real Unicode rules: the Σ at the end of a word becomes ς, and İ becomes two code points,
  // i and U+0307, so the result can have more characters than the input.
  EXPECT_EQ(unicode_lower("ÄÖÜ ΟΔΟΣ İ"), "äöü οδος i\u0307");
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(MdnsPacket, ParsesRecordsWithNameCompression) {
  // A response: PTR _googlecast._tcp.local -> tv._googlecast._tcp.local, then SRV, TXT and A
  // whose names point back into the first name.
  std::vector<std::uint8_t> p = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 3});
  // The header takes 12 bytes, so the first name starts at offset 12; offsets in DNS pointers
  // count from the start of the packet.
  const std::size_t service_at = p.size();
  put_dns_name(p, "_googlecast._tcp.local.");
  auto push16 = [&](int v) {
    p.push_back(v >> 8);
    p.push_back(v & 0xFF);
  };
  auto push32 = [&](std::uint32_t v) {
    push16(v >> 16);
    push16(v & 0xFFFF);
  };
  // A compression pointer is two bytes with the top two bits set and the offset in the other 14:
  // offset 12 becomes C0 0C.
  auto ptr_to = [&](std::size_t at) {
    p.push_back(0xC0 | (at >> 8));
    p.push_back(at & 0xFF);
  };
  push16(dns_type::PTR);
  push16(1);
  push32(4500);
  // The length is not known until the name is written, so a zero is put here and patched
  // afterwards.
  const std::size_t rdlen_at = p.size();
  push16(0);
  const std::size_t instance_at = p.size();
  p.push_back(2);
  p.push_back('t');
  p.push_back('v');
  ptr_to(service_at);
  // One length byte, "tv" and a two-byte pointer make 5. Patching the low byte alone is enough for
  // a length under 256.
  p[rdlen_at + 1] = static_cast<std::uint8_t>(p.size() - instance_at);
  // SRV
  ptr_to(instance_at);
  push16(dns_type::SRV);
  // Class 1 (IN) with the top bit set, which mDNS uses as the cache-flush flag; the parser must
  // split the two.
  push16(0x8001);
  push32(120);
  push16(6 + 4);  // priority, weight, port, then "h" and a pointer to "local."
  push16(0);
  push16(0);
  push16(8009);
  const std::size_t host_at = p.size();
  p.push_back(1);
  p.push_back('h');
  // "_googlecast" takes 1 + 11 bytes and "_tcp" 1 + 4, so "local" starts 17 bytes into the name,
  // at offset 29.
  ptr_to(service_at + 17);  // ".local."
  // TXT
  ptr_to(instance_at);
  push16(dns_type::TXT);
  push16(0x8001);
  push32(120);
  // Each TXT string has a length byte in front: 1 + 6 for "id=abc" and 1 + 2 for "fn", 10 in
  // total.
  push16(1 + 6 + 1 + 2);
  p.push_back(6);
  for (char ch : std::string("id=abc")) p.push_back(ch);
  p.push_back(2);
  p.push_back('f');
  p.push_back('n');
  // A
  ptr_to(host_at);
  push16(dns_type::A);
  push16(0x8001);
  push32(120);
  push16(4);
  for (int b : {192, 168, 1, 20}) p.push_back(b);

  auto packet = parse_mdns_packet(p);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->response);
  ASSERT_EQ(packet->records.size(), 4u);
  EXPECT_EQ(packet->records[0].name, "_googlecast._tcp.local.");
  EXPECT_EQ(packet->records[0].target, "tv._googlecast._tcp.local.");
  EXPECT_EQ(packet->records[1].target, "h.local.");
  EXPECT_EQ(packet->records[1].port, 8009);
  EXPECT_TRUE(packet->records[1].cache_flush);
  EXPECT_EQ(packet->records[2].txt, (std::vector<std::string>{"id=abc", "fn"}));
  EXPECT_EQ(packet->records[3].name, "h.local.");
  EXPECT_EQ(packet->records[3].address, make_address("192.168.1.20"));

  auto props = parse_txt(packet->records[2].txt);
  EXPECT_EQ(txt_value(props, "ID"), "abc");
  // A key sent without "=" reads as an empty value, which differs from a key that is absent, like
  // "md" below.
  EXPECT_EQ(txt_value(props, "fn"), "");
  EXPECT_EQ(txt_value(props, "md"), std::nullopt);

  // Every truncation is refused or parsed, never read past the end.
  for (std::size_t n = 0; n < p.size(); ++n) (void)parse_mdns_packet(std::span(p.data(), n));
}

TEST(MdnsPacket, RefusesPointerLoopsAndForwardPointers) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
  };
  // Announces one question and no records, so each tail is parsed as a question that starts at
  // offset 12.
  const auto header = bytes({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto d = header;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  // C0 0C at offset 12 points at itself. C0 0E points to offset 14, just past the pointer, where a
  // zero byte would be a valid empty name, so only the direction can be the reason to refuse it.
  // 0x40 has top bits 01, neither a label nor a pointer. The label claims 5 bytes with one left.
  const std::vector<Case> cases = {
      {"self pointer", with(bytes({0xC0, 12, 0, 1, 0, 1}))},
      {"forward pointer", with(bytes({0xC0, 14, 0, 0, 1, 0, 1}))},
      {"reserved label type", with(bytes({0x40, 0, 0, 1, 0, 1}))},
      {"label past end", with(bytes({5, 'a'}))},
      {"short header", bytes({0, 0, 0x84})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_mdns_packet(c.data)) << c.what;
  // Feeds the query builder's output back through the parser, so both must agree on the layout.
  const auto query = build_mdns_query({{"_googlecast._tcp.local.", dns_type::PTR, false}});
  auto parsed = parse_mdns_packet(query);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->response);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].name, "_googlecast._tcp.local.");
  EXPECT_EQ(parsed->questions[0].type, dns_type::PTR);
}

}  // namespace
}  // namespace orvo_desktop::cast
