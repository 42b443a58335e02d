/*
 * Reads and writes DNS messages as mDNS uses them, and compares the names and TXT properties found
 * in them. A bounds-checked cursor walks a packet from header to questions to records; names
 * become dotted text with a trailing dot, and record data is read through a second cursor cut off
 * at that record's end. Broken framing rejects the whole packet, while a record of another type or
 * with malformed data is dropped alone. Queries go the other way, from dotted names to
 * length-prefixed labels behind a 12-byte header.
 */
#include "cast/mdns.h"
#include "cast/utf8.h"

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>

namespace orvo_desktop::cast {

namespace asio = boost::asio;

// ---- Parsing ----------------------------------------------------------------------------

namespace {

// Measured on the expanded text including its dots, which caps how far compression pointers can
// inflate a name.
constexpr std::size_t kMaxNameLength = 1024;

struct Cursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool ok = true;

  std::uint8_t u8() {
    if (pos + 1 > data.size()) return fail();
    return data[pos++];
  }
  std::uint16_t u16() {
    if (pos + 2 > data.size()) return fail();
    const std::uint16_t v = static_cast<std::uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    // Separate statements fix the order of the two reads. A short buffer can leave a partial
    // value, so the result counts only while ok is still true.
    const std::uint32_t hi = u16();
    const std::uint32_t lo = u16();
    return hi << 16 | lo;
  }
  std::uint8_t fail() {
    // Moving to the end makes later reads fail as well, so callers can read several fields and
    // test ok once.
    ok = false;
    pos = data.size();
    return 0;
  }
};

// Reads a possibly compressed name starting at c.pos; c.pos moves past its in-place part.
std::optional<std::string> read_name(Cursor& c) {
  std::string name;
  std::size_t pos = c.pos;
  std::size_t lowest = c.pos;  // pointers must go strictly below every place visited
  bool jumped = false;
  for (;;) {
    if (pos >= c.data.size()) return std::nullopt;
    const std::uint8_t len = c.data[pos];
    if (len == 0) {
      if (!jumped) c.pos = pos + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= c.data.size()) return std::nullopt;
      // The low 6 bits and the next byte form an offset from the packet start: C0 0C gives 12, the
      // first byte after the header.
      const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | c.data[pos + 1];
      if (!jumped) c.pos = pos + 2;
      // Each jump must land lower than the last, so a pointer loop is refused instead of spinning
      // forever.
      if (target >= lowest) return std::nullopt;
      lowest = target;
      pos = target;
      jumped = true;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
    if (pos + 1 + len > c.data.size()) return std::nullopt;
    name.append(reinterpret_cast<const char*>(c.data.data() + pos + 1), len);
    name.push_back('.');
    if (name.size() > kMaxNameLength) return std::nullopt;
    pos += 1 + len;
  }
  if (name.empty()) name.push_back('.');  // the root
  return name;
}

}  // namespace

std::optional<MdnsPacket> parse_mdns_packet(std::span<const std::uint8_t> data) {
  Cursor c{data};
  MdnsPacket p;
  p.id = c.u16();
  const std::uint16_t flags = c.u16();
  p.response = (flags & 0x8000) != 0;
  const std::uint16_t qd = c.u16(), an = c.u16(), ns = c.u16(), ar = c.u16();
  if (!c.ok) return std::nullopt;
  for (unsigned i = 0; i < qd; ++i) {
    auto name = read_name(c);
    if (!name) return std::nullopt;
    MdnsQuestion q;
    q.name = std::move(*name);
    q.type = c.u16();
    q.unicast_response = (c.u16() & 0x8000) != 0;
    if (!c.ok) return std::nullopt;
    p.questions.push_back(std::move(q));
  }
  // Three 16-bit counts can add up to 196605, hence the wider type. Records of all three sections
  // go into one list.
  const unsigned total = unsigned{an} + ns + ar;
  for (unsigned i = 0; i < total; ++i) {
    auto name = read_name(c);
    if (!name) return std::nullopt;
    MdnsRecord r;
    r.name = std::move(*name);
    r.type = c.u16();
    r.cache_flush = (c.u16() & 0x8000) != 0;
    r.ttl = c.u32();
    const std::uint16_t rdlen = c.u16();
    // Without a trustworthy length the next record can't be found, so this rejects the packet and
    // not just the record.
    if (!c.ok || c.pos + rdlen > data.size()) return std::nullopt;
    const std::size_t end = c.pos + rdlen;
    // Names inside record data may point anywhere before them, so parse them against the
    // whole packet but never past this record's end.
    Cursor rd{data.first(end), c.pos};
    bool keep = true;
    switch (r.type) {
      case dns_type::PTR: {
        auto t = read_name(rd);
        // The name must fill the record data exactly. After a pointer rd.pos stands just behind
        // its two bytes, so a PTR of length 2 can pass.
        keep = t && rd.pos == end;
        if (t) r.target = std::move(*t);
        break;
      }
      case dns_type::SRV: {
        rd.u16();  // priority
        rd.u16();  // weight
        r.port = rd.u16();
        // Fewer than 6 bytes of data leave ok false here, and the record is dropped.
        auto t = rd.ok ? read_name(rd) : std::nullopt;
        keep = t && rd.pos == end;
        if (t) r.target = std::move(*t);
        break;
      }
      case dns_type::TXT: {
        // Each string has a one-byte length in front. Empty record data skips the loop and keeps
        // the record with no strings.
        while (rd.ok && rd.pos < end) {
          const std::uint8_t len = rd.u8();
          if (rd.pos + len > end) {
            keep = false;
            break;
          }
          r.txt.emplace_back(reinterpret_cast<const char*>(data.data() + rd.pos), len);
          rd.pos += len;
        }
        keep = keep && rd.ok;
        break;
      }
      case dns_type::A: {
        keep = rdlen == 4;
        if (keep) {
          asio::ip::address_v4::bytes_type b;
          std::copy_n(data.data() + c.pos, 4, b.begin());
          r.address = asio::ip::address_v4(b);
        }
        break;
      }
      case dns_type::AAAA: {
        keep = rdlen == 16;
        if (keep) {
          asio::ip::address_v6::bytes_type b;
          std::copy_n(data.data() + c.pos, 16, b.begin());
          r.address = asio::ip::address_v6(b);
        }
        break;
      }
      default:
        keep = false;
    }
    // Set from the declared length, not from what was parsed, so a dropped record doesn't disturb
    // the next one.
    c.pos = end;
    if (keep) p.records.push_back(std::move(r));
  }
  return p;
}

// Appends the labels and a closing zero byte: "tv.local" and "tv.local." both give 2 t v 5 l o c a
// l 0, and "" or "." gives just 0. An empty label inside the name or one over 63 bytes returns
// false, possibly with earlier labels already in out.
bool put_dns_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty() && name != ".") {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return true;
}

std::vector<std::uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint16_t count = 0;
  for (const auto& q : questions) {
    // Built apart, so a name that fails halfway leaves no stray bytes in the query and isn't
    // counted.
    std::vector<std::uint8_t> one;
    if (!put_dns_name(one, q.name)) continue;
    one.push_back(static_cast<std::uint8_t>(q.type >> 8));
    one.push_back(static_cast<std::uint8_t>(q.type));
    one.push_back(q.unicast_response ? 0x80 : 0x00);
    one.push_back(0x01);  // class IN
    out.insert(out.end(), one.begin(), one.end());
    ++count;
  }
  // The question count is known only now and is patched in high byte first; the rest of the header
  // stays zero.
  out[4] = static_cast<std::uint8_t>(count >> 8);
  out[5] = static_cast<std::uint8_t>(count);
  return out;
}

// Folds ASCII letters only and adds a missing final dot, so "TV.local" and "tv.local." get the
// same key.
std::string dns_name_key(std::string_view name) {
  std::string k(name);
  for (char& ch : k)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (k.empty() || k.back() != '.') k.push_back('.');
  return k;
}

bool dns_name_equal(std::string_view a, std::string_view b) {
  return dns_name_key(a) == dns_name_key(b);
}

// ---- TXT properties -------------------------------------------------------------------

TxtProperties parse_txt(const std::vector<std::string>& strings) {
  TxtProperties out;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == 0) continue;  // no key
    TxtProperty p;
    p.key = s.substr(0, eq);
    // "k=" has an empty value and "k" has none; "k=a=b" splits at the first sign and gives "a=b".
    if (eq != std::string::npos) p.value = s.substr(eq + 1);
    // The first occurrence of a key wins.
    const bool seen = std::any_of(
        out.begin(), out.end(), [&](const TxtProperty& o) { return dns_name_equal(o.key, p.key); });
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

// Returns nullopt only when the key is absent; a key without a value, or with one that isn't valid
// UTF-8, gives an empty string.
std::optional<std::string> txt_value(const TxtProperties& props, std::string_view key) {
  for (const auto& p : props) {
    if (!dns_name_equal(p.key, key)) continue;
    if (!p.value || !is_valid_utf8(*p.value)) return std::string();
    return *p.value;
  }
  return std::nullopt;
}

}  // namespace orvo_desktop::cast
