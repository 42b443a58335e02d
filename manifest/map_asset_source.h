#pragma once
// An asset source over files held in memory: for running the server on files that are not
// embedded (benchmarks, tests, fuzzing).
#include <map>
#include <string>
#include <utility>

#include "manifest/asset_source.h"

namespace orvo_desktop::manifest {

class MapAssetSource : public AssetSource {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;
  MapAssetSource() = default;
  explicit MapAssetSource(Files files) : files_(std::move(files)) {}

  std::optional<Bytes> lookup(std::string_view key) const override {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return Bytes(reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size());
  }
  std::vector<std::pair<std::string_view, Bytes>> listing() const override { return {}; }
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }
  const Files& files() const { return files_; }

 protected:
  Files files_;
};

}  // namespace orvo_desktop::manifest
