// Update manifests and version texts of any shape: an offer is always a well-formed, newer,
// https offer, and a version that parses is written exactly one way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/release.h"

namespace {

using namespace orvo_desktop;

std::string written(const manifest::SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo_desktop::updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto current = parse_release_version("0.1.0");
  if (!current) std::abort();

  auto offer = parse_update_manifest(text, *current, "linux-x86_64");
  if (offer && offer.value()) {
    auto v = parse_release_version(offer.value()->version);
    if (!v || compare_versions(*v, *current) <= 0) std::abort();
    if (!is_https_url(offer.value()->url)) std::abort();
  }

  // The text as one version, and split at its first line break as two.
  if (auto v = parse_release_version(text)) {
    if (written(*v) != text) std::abort();
    if (compare_versions(*v, *v) != 0) std::abort();
  }
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto a = parse_release_version(text.substr(0, nl));
  auto b = parse_release_version(text.substr(nl + 1));
  if (a && b) {
    const int ab = compare_versions(*a, *b), ba = compare_versions(*b, *a);
    if (ab != -ba || ab < -1 || ab > 1) std::abort();
    if ((ab == 0) !=
        (a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre == b->pre))
      std::abort();
  }
  return 0;
}
