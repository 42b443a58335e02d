/*
 * Builds the application's manifest from build settings, generated tables, linked-in icon bytes
 * and a web bundle supplied by the caller. The generated command table yields the permission
 * catalog, and the grant table yields the window grants; both are moved into one access table. The
 * manifest owns the bundle until take_web_bundle hands it on and puts an empty one in its place.
 */
#include "manifest/app_manifest.h"

#include <charconv>

#include "build_settings.h"
#include "manifest/update_key.h"
#include "manifest/web_bundle.h"
#include "manifest_tables.h"

extern "C" const unsigned char orvo_window_icon_rgba[];
extern "C" const unsigned char orvo_window_icon_rgba_end[];

namespace orvo_desktop::manifest {
namespace {

constexpr std::uint32_t kIconSide = 512;

// Accepts plain decimal digits only: "0" passes, while "", "01", "+1", "1x" and a value beyond 64
// bits fail.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string permission_suffix(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::span<const std::string_view> app_commands() { return generated::kCommands; }

AppManifest build_app_manifest(std::unique_ptr<AssetSource> web_bundle) {
  AppManifest m;
  m.config.product_name = "Orvo";
  m.config.version = std::string(build::kVersion);
  m.config.identifier = "app.orvo.desktop";
  m.config.frontend_dir = "../dist/frontend";
  for (auto c : generated::kCapabilities) m.config.capabilities.emplace_back(c);
  m.config.bundle_icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  m.config.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({std::string(build::kUpdateEndpoint)})},
      {"pubkey", std::string(update_pubkey())},
      {"windows", {{"installMode", "passive"}}}};

  m.assets = std::move(web_bundle);

  const auto icon_size =
      static_cast<std::size_t>(orvo_window_icon_rgba_end - orvo_window_icon_rgba);
  // The icon is a view of the linked-in bytes, not a copy; its length comes from the two symbols,
  // while its sides come from kIconSide, so the data and that constant must change together.
  m.default_window_icon = Icon{{orvo_window_icon_rgba, icon_size}, kIconSide, kIconSide};

  m.identity.name = "Orvo";
  // Dereferenced without a check, so the build version must be one that parse_semver accepts.
  m.identity.version = *parse_semver(build::kVersion);
  m.identity.crate_name = "orvo-desktop";

  std::vector<framework::Permission> catalog;
  catalog.reserve(std::size(generated::kCommands) * 2);
  for (auto c : generated::kCommands) {
    // A command "open_file" would yield "allow-open-file" and "deny-open-file", both still naming
    // the command with its underscore.
    catalog.push_back({"allow-" + permission_suffix(c), {std::string(c)}, {}});
    catalog.push_back({"deny-" + permission_suffix(c), {}, {std::string(c)}});
  }
  std::vector<framework::CommandGrant> grants;
  for (const auto& row : generated::kGrants) {
    std::vector<std::string> labels(row.windows.begin(), row.windows.end());
    // Each row becomes two grants for the same windows, one for the application's own content and
    // one for pages matching the row's URL pattern.
    grants.push_back(
        {std::string(row.command), labels, {}, {framework::GrantOrigin::Kind::AppContent, ""}});
    grants.push_back({std::string(row.command),
                      labels,
                      {},
                      {framework::GrantOrigin::Kind::UrlPattern, std::string(row.remote)}});
  }
  m.access = framework::AccessTable(std::move(catalog), std::move(grants));
  return m;
}

AppManifest app_manifest_thread(std::unique_ptr<AssetSource> web_bundle) {
  return build_app_manifest(std::move(web_bundle));
}

std::unique_ptr<AssetSource> take_web_bundle(AppManifest& manifest) {
  auto out = std::move(manifest.assets);
  // The move leaves the pointer null, so an empty bundle takes its place and later readers of the
  // manifest still find an object.
  manifest.assets = std::make_unique<EmptyWebBundle>();
  return out;
}

}  // namespace orvo_desktop::manifest
