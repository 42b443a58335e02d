/*
 * Decides whether a manifest offers a newer version for a platform, and whether a package starts
 * like a program this machine can run. parse_update_manifest leads the first part: it checks the
 * JSON's shape, reads the version strictly through parse_release_version, picks the platform's
 * entry and compares versions last. The version helpers work on views of dot-separated parts and
 * leave numbers as text where their length has no limit. check_executable_header stands apart and
 * looks at the ELF header alone.
 */
#include "updates/release.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo_desktop::updates {
namespace {

using framework::fail;

// Gives at least one part and keeps empty ones: "" yields one empty part and "a..b" yields "a",
// "", "b". dotted_identifiers relies on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0", or digits without a leading zero.
bool numeric_identifier(std::string_view s) {
  return all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric one has
// no leading zero.
bool dotted_identifiers(std::string_view s, bool pre_release) {
  for (auto part : split_dots(s)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return false;
    // Refuses "rc.01" in a pre-release, while build metadata may hold "01". A part such as "01a"
    // is not all digits and passes in both.
    if (pre_release && all_digits(part) && !numeric_identifier(part)) return false;
  }
  return true;
}

// Numbers written in digits, of any length: the shorter is smaller once leading zeros
// (which a well-formed version has none of) are gone.
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Comparing lengths avoids any conversion that could overflow: "9" is below "10" because it is
  // shorter. At equal length, character order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Fixed when compiling. The same condition picks the machine type in check_executable_header, so a
// new architecture has to be added in both places.
std::string_view this_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// Build metadata is not consulted. When only one side has a pre-release, the emptiness flags are
// compared: 1.2.0 against 1.2.0-rc.1 is true against false, which gives 1, so the release is
// newer.
int compare_versions(const manifest::SemVer& a, const manifest::SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
  auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool nx = all_digits(x[i]), ny = all_digits(y[i]);
    if (nx && ny) {
      // "beta.2" comes before "beta.11" here, although as plain text it would come after.
      if (int c = compare_numeric(x[i], y[i])) return c;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers come first
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared parts are equal, so the longer list is the newer: "rc" comes before "rc.1".
  return three_way(x.size(), y.size());
}

std::optional<manifest::SemVer> parse_release_version(std::string_view text) {
  // The build part is cut off before the dash is looked for, because it may hold dashes itself:
  // "1.2.3+a-b" has no pre-release.
  const auto plus = text.find('+');
  const std::string_view before_build = text.substr(0, plus);
  const auto dash = before_build.find('-');
  const auto core = split_dots(before_build.substr(0, dash));
  if (core.size() != 3 || !std::all_of(core.begin(), core.end(), numeric_identifier))
    return std::nullopt;
  if (dash != std::string_view::npos &&
      !dotted_identifiers(before_build.substr(dash + 1), /*pre_release=*/true))
    return std::nullopt;
  if (plus != std::string_view::npos &&
      !dotted_identifiers(text.substr(plus + 1), /*pre_release=*/false))
    return std::nullopt;
  // Fails too for a major, minor or patch number past 64 bits.
  return manifest::parse_semver(text);
}

framework::Result<void> check_executable_header(std::span<const unsigned char> head) {
#if defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
#else
  constexpr std::uint16_t kMachine = EM_X86_64;
#endif
  Elf64_Ehdr h{};
  static_assert(sizeof h == kExecutableHeaderBytes);
  if (head.size() < sizeof h) return fail("the package is not an executable");
  // Copied out because the input bytes need not be aligned for an Elf64_Ehdr.
  std::memcpy(&h, head.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail("the package is not an executable");
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT || h.e_ehsize != sizeof h)
    return fail("the package is not a 64-bit little-endian executable");
  // Position-independent programs carry ET_DYN, as shared libraries do; the entry point test below
  // turns away those with nothing to start.
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return fail("the package is not a program");
  if (h.e_machine != kMachine) return fail("the package is built for another machine");
  if (h.e_entry == 0 || h.e_phnum == 0) return fail("the package has nothing to run");
  return {};
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Needs at least one character past the scheme, so that reading host0 stays in range.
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
  if (text.size() > kMaxManifestBytes) return fail("the update manifest is too large");
  // With exceptions turned off, bad JSON comes back as a discarded value. The size limit above
  // applies before any parsing work.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the update manifest is not an object");
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return fail("the update manifest has no version");
  auto version_text = version_it->get<std::string>();
  auto version = parse_release_version(version_text);
  if (!version) return fail("the update manifest's version is not a semantic version");
  Offer offer;
  offer.version = version_text;
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("the update manifest's notes are not text");
    offer.notes = it->get<std::string>();
  }
  // Only the type is checked; the date does not go into the offer.
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null() && !it->is_string())
    return fail("the update manifest's date is not text");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail("the update manifest has no platforms");
  auto entry_it = platforms->find(std::string(platform));
  // A manifest without this platform is a success with no offer, not a failure.
  if (entry_it == platforms->end()) return std::optional<Offer>{};
  const auto& entry = *entry_it;
  if (!entry.is_object()) return fail("this platform's entry is not an object");
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || signature == entry.end() ||
      !signature->is_string())
    return fail("this platform's entry lacks its url or signature");
  if (!is_https_url(url->get_ref<const std::string&>()))
    return fail("the package URL is not https");
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  // Compared last, so a malformed entry is a failure even when its version is not newer. With
  // 0.1.29 running, a manifest for 0.1.29 compares as 0 and gives no offer, while 0.1.30 gives
  // one.
  if (compare_versions(*version, current) <= 0) return std::optional<Offer>{};
  return std::optional<Offer>{std::move(offer)};
}

}  // namespace orvo_desktop::updates
