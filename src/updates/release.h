#pragma once
// The update manifest the endpoint serves, and the order of versions.
//   {"version": "0.1.29", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "manifest/app_manifest.h"

namespace orvo_desktop::updates {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The platform key of this machine in the manifest.
std::string_view this_platform();

// Semantic-version precedence: <0, 0, >0. Build metadata does not count.
int compare_versions(const manifest::SemVer& a, const manifest::SemVer& b);

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// None when nothing newer than `current` is offered for `platform`; a failure when the text
// is not a well-formed manifest.
framework::Result<std::optional<Offer>> parse_update_manifest(std::string_view text,
                                                              const manifest::SemVer& current,
                                                              std::string_view platform);

bool is_https_url(std::string_view url);

}  // namespace orvo_desktop::updates
