/*
 * Turns browse events into a device registry and pushes the sorted list to each subscriber when
 * the registry changes. The coroutine converts a resolved service to a device, applies it under
 * the registry mutex, builds the list there and sends it after unlocking. CastDiscovery owns the
 * browser and starts this task, sharing the registry and an abort flag with it. The UTF-8 helpers
 * serve the case-insensitive sort by name.
 */
#include "cast/discovery.h"

#include "cast/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::cast {

namespace asio = boost::asio;

// Decides whether a repeated announcement counts as a change, so a field left out here would never
// reach the pages when it alone changes.
bool CastDevice::operator==(const CastDevice& o) const {
  if (id != o.id || name != o.name || model != o.model) return false;
  const auto& a = address;
  const auto& b = o.address;
  if (a.port() != b.port() || a.address().is_v4() != b.address().is_v4()) return false;
  if (a.address().is_v4()) return a.address().to_v4() == b.address().to_v4();
  // Flow information is not part of the address object, so the raw socket structures are compared;
  // both are known to be IPv6 at this point.
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes() &&
         sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
}

nlohmann::ordered_json cast_device_info_json(const CastDeviceInfo& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["model"] = d.model;
  return j;
}

nlohmann::ordered_json cast_device_list_json(const std::vector<CastDeviceInfo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : list) arr.push_back(cast_device_info_json(d));
  return arr;
}

// Gives nothing when the service has no id or only loopback addresses. IPv4 is preferred over
// IPv6.
std::optional<CastDevice> cast_device_from_service(const ResolvedService& service) {
  auto id = txt_value(service.txt, "id");
  if (!id || id->empty()) return std::nullopt;
  std::optional<asio::ip::address> chosen;
  std::optional<asio::ip::address_v4> best;
  for (const auto& a : service.ipv4) {
    if (a.to_bytes()[0] == 127) continue;
    if (!best || a.to_bytes() < best->to_bytes()) best = a;
  }
  if (best) {
    chosen = *best;
  } else {
    // Reached only without a usable IPv4 entry; here the first address that is not loopback is
    // taken.
    for (const auto& a : service.addresses) {
      if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) continue;
      if (a.is_v6() && a.to_v6().is_loopback()) continue;
      chosen = a;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  if (chosen->is_v6()) {
    // The device is reached by its plain address: no flow information, and no scope unless
    // the address is link-local, where the scope is the link the answer came in on.
    const auto v6 = chosen->to_v6();
    chosen = asio::ip::address_v6(v6.to_bytes(), v6.is_link_local() ? v6.scope_id() : 0);
  }
  CastDevice d;
  d.id = *id;
  d.model = txt_value(service.txt, "md").value_or("");
  const std::string fn = txt_value(service.txt, "fn").value_or("");
  // The friendly name falls back to the model, then to a fixed word, so the name is never empty.
  d.name = !fn.empty() ? fn : !d.model.empty() ? d.model : "Chromecast";
  d.address = asio::ip::tcp::endpoint(*chosen, service.port);
  return d;
}

bool upsert_cast_device(DeviceMap& devices, const std::string& full_name,
                        std::optional<CastDevice> device) {
  if (!device) return devices.erase(full_name) > 0;
  auto it = devices.find(full_name);
  // An identical announcement reports no change, which spares subscribers a duplicate list.
  if (it != devices.end() && it->second == *device) return false;
  devices.insert_or_assign(full_name, std::move(*device));
  return true;
}

namespace {

// Decodes one code point; invalid bytes come back as themselves with ok = false.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  // The caller must pass i below s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = utf8_sequence_length(c);
  ok = len != 0 && s.size() - i >= len;
  if (ok) {
    // Strips the length bits from the lead byte; each later byte adds six bits. For C3 A9, C3
    // gives 3, and 3 << 6 | 0x29 is 0xE9.
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && ok; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
  }
  // Just one byte is consumed on failure, so decoding resumes at the very next byte and the loop
  // in unicode_lower always advances.
  if (!ok) {
    cp = c;
    return 1;
  }
  return len;
}

// Picks the shortest form for the value: 0x3C3 is below 0x800 and becomes CF 83.
void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

locale_t utf8_locale() {
  // Created once and kept for the life of the process. If C.UTF-8 is missing, the C locale is
  // used, which lowers ASCII letters only.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  struct Unit {
    char32_t cp;
    bool valid;
    std::string_view raw;
  };
  // The whole text is decoded first because the sigma rule needs the characters on both sides.
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_utf8(text, i, cp, ok);
    units.push_back({cp, ok, text.substr(i, n)});
    i += n;
  }
  const locale_t loc = utf8_locale();
  auto cased = [&](std::size_t k) {
    // Invalid bytes do not count as letters, so they end a word.
    return units[k].valid && iswalpha_l(static_cast<wint_t>(units[k].cp), loc);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (!u.valid) {
      out.append(u.raw);
    } else if (u.cp == 0x130) {
      encode_utf8(out, U'i');  // capital I with dot above lowers to i and a combining dot
      encode_utf8(out, 0x307);
    } else if (u.cp == 0x3A3) {
      // Capital sigma at the end of a word lowers to the final form.
      const bool before = k > 0 && cased(k - 1);
      const bool after = k + 1 < units.size() && cased(k + 1);
      // A sigma standing alone has no letter before it and takes the ordinary form 0x3C3.
      encode_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      encode_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(u.cp), loc)));
    }
  }
  return out;
}

std::vector<CastDeviceInfo> list_cast_devices(const DeviceMap& devices) {
  struct Keyed {
    std::string key;
    CastDeviceInfo info;
  };
  // Each key is computed once here instead of in every comparison. Names with equal keys stay in
  // map order, which is unspecified.
  std::vector<Keyed> all;
  all.reserve(devices.size());
  for (const auto& [full_name, d] : devices)
    all.push_back({unicode_lower(d.name), {d.id, d.name, d.model}});
  if (all.size() > 1)
    std::stable_sort(all.begin(), all.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<CastDeviceInfo> out;
  for (auto& k : all) {
    // One device can appear under several full names. Only the first in sorted order is kept for
    // each id.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const CastDeviceInfo& o) { return o.id == k.info.id; });
    if (!seen) out.push_back(std::move(k.info));
  }
  return out;
}

asio::awaitable<void> run_cast_discovery(BrowseReceiver receiver,
                                         std::shared_ptr<DeviceRegistry> registry,
                                         std::shared_ptr<std::atomic<bool>> aborted) {
  for (;;) {
    auto [ec, event] = co_await receiver->async_receive(asio::as_tuple(asio::use_awaitable));
    // The flag is tested as well because an event may already have been received when the
    // discovery was aborted.
    if (ec || aborted->load()) co_return;
    std::string full_name;
    std::optional<CastDevice> change;
    if (auto* r = std::get_if<ResolvedService>(&event)) {
      change = cast_device_from_service(*r);
      // An unusable answer is ignored rather than passed on, since an empty change would remove an
      // entry that is already known.
      if (!change) continue;
      full_name = r->full_name;
    } else if (auto* rm = std::get_if<RemovedService>(&event)) {
      full_name = rm->full_name;
    } else {
      continue;
    }
    // Channels are copied under the lock and used after it, so a slow send does not block
    // subscribing or lookups.
    std::vector<framework::Channel> targets;
    nlohmann::ordered_json list;
    {
      std::lock_guard lock(registry->mutex);
      // For a removed service, change is still empty, which makes this an erase.
      if (!upsert_cast_device(registry->devices, full_name, std::move(change))) continue;
      list = cast_device_list_json(list_cast_devices(registry->devices));
      for (const auto& [label, ch] : registry->subscribers) targets.push_back(ch);
    }
    const std::string text = list.dump();
    // A failed send does not unsubscribe the channel; entries leave through
    // unsubscribe_cast_discovery.
    for (const auto& ch : targets) (void)ch.send_json_text(text);
  }
}

CastDiscovery::CastDiscovery(asio::any_io_executor executor, MdnsDaemonPtr daemon,
                             BrowseReceiver receiver)
    : daemon_(std::move(daemon)),
      receiver_(std::move(receiver)),
      registry_(std::make_shared<DeviceRegistry>()),
      aborted_(std::make_shared<std::atomic<bool>>(false)) {
  // The task gets its own shared pointers, so it can finish after this object is gone.
  asio::co_spawn(executor, run_cast_discovery(receiver_, registry_, aborted_), asio::detached);
}

CastDiscovery::~CastDiscovery() {
  // Set before the cancel, so a task that wakes up with an event still sees the flag and drops it.
  aborted_->store(true);
  receiver_->cancel();
  daemon_->shutdown();
}

}  // namespace orvo_desktop::cast
