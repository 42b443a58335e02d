/*
 * Serves embedded files by exact path and holds the source that the rest of the process reads.
 * Views and byte spans point straight into the table, so nothing is copied.
 */
#include "manifest/web_bundle.h"

#include <algorithm>

namespace orvo_desktop::manifest {

std::optional<Bytes> WebBundle::lookup(std::string_view key) const {
  // Binary search finds the first path not below the key, so unsorted entries would make present
  // files miss.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const BundleEntry& e, std::string_view k) { return e.path < k; });
  if (it == entries_.end() || it->path != key) return std::nullopt;
  return Bytes(it->begin, static_cast<std::size_t>(it->end - it->begin));
}

std::vector<std::pair<std::string_view, Bytes>> WebBundle::listing() const {
  std::vector<std::pair<std::string_view, Bytes>> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_)
    out.emplace_back(e.path, Bytes(e.begin, static_cast<std::size_t>(e.end - e.begin)));
  return out;
}

std::unique_ptr<AssetSource> make_embedded_web_bundle() {
  return std::make_unique<WebBundle>(embedded_bundle_entries());
}

WebBundleStore WEB_BUNDLE;

bool WebBundleStore::init(std::unique_ptr<AssetSource> source) {
  bool filled = false;
  // Only the first call moves its source in; a later one is destroyed on return.
  std::call_once(once_, [&] {
    source_ = std::move(source);
    filled = true;
  });
  return filled;
}

const AssetSource& WebBundleStore::get() const {
  // Shared fallback, so a reference returned before init stays valid.
  static const EmptyWebBundle empty;
  if (source_) return *source_;
  return empty;
}

}  // namespace orvo_desktop::manifest
