#pragma once
// The description of the application handed to the framework when it is built: identity,
// configuration, the default window icon, the command access table and the web bundle.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "manifest/asset_source.h"

namespace orvo_desktop::manifest {

struct ManifestConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::string frontend_dir;
  std::vector<std::string> capabilities;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json> plugins;
};

struct Icon {
  std::span<const unsigned char> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppManifest {
  ManifestConfig config;
  std::unique_ptr<AssetSource> assets;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  AppIdentity identity;
  framework::AccessTable access;
  std::optional<std::vector<std::string>> global_scripts;
};

// The application's own command names, in name order, each with an allow- and a deny-
// permission.
std::span<const std::string_view> app_commands();

AppManifest build_app_manifest(std::unique_ptr<AssetSource> web_bundle);
AppManifest app_manifest_thread(std::unique_ptr<AssetSource> web_bundle);
// Moves the bundle out of the manifest, leaving an EmptyWebBundle behind.
std::unique_ptr<AssetSource> take_web_bundle(AppManifest& manifest);

}  // namespace orvo_desktop::manifest
