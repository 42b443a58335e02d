#pragma once
// The embedded web client and the process-wide store the local server reads it from.
#include <memory>
#include <mutex>
#include <span>

#include "manifest/asset_source.h"

namespace orvo_desktop::manifest {

// The files of the front-end directory, laid into read-only data by the build.
std::span<const BundleEntry> embedded_bundle_entries();

// An exact-path table over entries sorted by path.
class WebBundle final : public AssetSource {
 public:
  explicit WebBundle(std::span<const BundleEntry> sorted_entries) : entries_(sorted_entries) {}
  std::optional<Bytes> lookup(std::string_view key) const override;
  std::vector<std::pair<std::string_view, Bytes>> listing() const override;
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::span<const BundleEntry> entries_;
};

// What the manifest keeps once the bundle has moved out: a source with nothing in it, so
// the framework's own asset origin never serves the client.
class EmptyWebBundle final : public AssetSource {
 public:
  std::optional<Bytes> lookup(std::string_view) const override { return std::nullopt; }
  std::vector<std::pair<std::string_view, Bytes>> listing() const override { return {}; }
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }
};

std::unique_ptr<AssetSource> make_embedded_web_bundle();

// The process-wide store. Filled once at start-up, read-only after that.
class WebBundleStore {
 public:
  // Fills the store; later calls leave the first source in place and return false.
  bool init(std::unique_ptr<AssetSource> source);
  // The stored source; an EmptyWebBundle until init.
  const AssetSource& get() const;

 private:
  std::unique_ptr<AssetSource> source_;
  std::once_flag once_;
};

extern WebBundleStore WEB_BUNDLE;

}  // namespace orvo_desktop::manifest
