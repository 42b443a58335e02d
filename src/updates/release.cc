/*
 * Decides whether a served manifest offers this machine a newer version. parse_update_manifest
 * checks every platform entry before it asks whether the offer applies, so a malformed entry is a
 * failure even when it is for another platform. Version order comes from compare_versions, which
 * splits pre-release text at its dots and ranks the parts one by one.
 */
#include "updates/release.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo_desktop::updates {
namespace {

using framework::fail;

// The list has at least one element: "rc.1" gives "rc" and "1", and text without a dot gives
// itself.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Digits only, so a sign or a letter makes the identifier text. An empty one, or a value beyond 64
// bits, gives none as well.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Chosen when the program is built; a manifest must use exactly this spelling as its key.
std::string_view this_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// The first difference decides. 1.0.0-rc.2 comes before 1.0.0-rc.10 because 2 < 10 as numbers;
// compared as text they would be the other way round.
int compare_versions(const manifest::SemVer& a, const manifest::SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
  auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    auto nx = numeric(x[i]), ny = numeric(y[i]);
    if (nx && ny) {
      if (int c = three_way(*nx, *ny)) return c;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers come first
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return three_way(x.size(), y.size());
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The bare scheme has no host, so at least one character must follow it.
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  const char host0 = url[kScheme.size()];
  return host0 != '/' && host0 != '?' && host0 != '#' &&
         std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

framework::Result<std::optional<Offer>> parse_update_manifest(std::string_view text,
                                                              const manifest::SemVer& current,
                                                              std::string_view platform) {
  // Tested before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxManifestBytes) return fail("the update manifest is too large");
  // Exceptions are off: bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the update manifest is not an object");
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return fail("the update manifest has no version");
  auto version_text = version_it->get<std::string>();
  auto version = manifest::parse_semver(version_text);
  if (!version) return fail("the update manifest's version is not a semantic version");
  Offer offer;
  offer.version = version_text;
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("the update manifest's notes are not text");
    offer.notes = it->get<std::string>();
  }
  // Only the type is checked; an Offer carries no date.
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null() && !it->is_string())
    return fail("the update manifest's date is not text");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail("the update manifest has no platforms");
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return fail("a platform entry is not an object");
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() ||
        !signature->is_string())
      return fail("a platform entry lacks its url or signature");
    // Applies to the entries of other platforms too, so one bad URL fails the whole manifest.
    if (!is_https_url(url->get_ref<const std::string&>()))
      return fail("a package URL is not https");
    if (name == platform) {
      offer.url = url->get<std::string>();
      offer.signature = signature->get<std::string>();
    }
  }
  if (offer.url.empty()) return std::optional<Offer>{};
  // Equal counts as not newer, and an older version is turned down too, so a manifest cannot offer
  // a downgrade.
  if (compare_versions(*version, current) <= 0) return std::optional<Offer>{};
  return std::optional<Offer>{std::move(offer)};
}

}  // namespace orvo_desktop::updates
