#pragma once
// The update manifest the endpoint serves, and the order of versions.
//   {"version": "0.1.29", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "manifest/app_manifest.h"

namespace orvo_desktop::updates {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The platform key of this machine in the manifest.
std::string_view this_platform();

// Semantic-version precedence: <0, 0, >0. Build metadata does not count; numeric
// pre-release identifiers compare as numbers of any length.
int compare_versions(const manifest::SemVer& a, const manifest::SemVer& b);

// A version exactly as semantic versioning 2.0.0 writes it ("1.2.3", "1.2.3-rc.1+build.5");
// none for anything else ("1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3+", " 1.2.3").
std::optional<manifest::SemVer> parse_release_version(std::string_view text);

// Whether the first bytes of a package are the header of an ELF executable for this machine:
// 64-bit, little-endian, x86-64 (AArch64 in an AArch64 build), a program or a position-
// independent program.
framework::Result<void> check_executable_header(std::span<const unsigned char> head);
inline constexpr std::size_t kExecutableHeaderBytes = 64;

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// None when nothing newer than `current` is offered for `platform`; a failure when the text
// is not a well-formed manifest. Only the entry for `platform` must be well formed: the others
// are another build's business.
framework::Result<std::optional<Offer>> parse_update_manifest(std::string_view text,
                                                              const manifest::SemVer& current,
                                                              std::string_view platform);

bool is_https_url(std::string_view url);

}  // namespace orvo_desktop::updates
