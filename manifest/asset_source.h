#pragma once
// Application files the framework or the local server reads: the embedded web bundle.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo_desktop::manifest {

using Bytes = std::span<const unsigned char>;

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() {}
  // Exact-path lookup ("/index.html"); the bytes are a view of read-only program data.
  virtual std::optional<Bytes> lookup(std::string_view key) const = 0;
  virtual std::vector<std::pair<std::string_view, Bytes>> listing() const = 0;
  virtual std::vector<std::string_view> csp_hashes(std::string_view html_path) const = 0;
};

// One embedded file, as the build lays it out.
struct BundleEntry {
  std::string_view path;
  const unsigned char* begin;
  const unsigned char* end;
};

}  // namespace orvo_desktop::manifest
