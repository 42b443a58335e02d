/*
 * Checks the manifest from the outside: each AppManifest test builds a fresh one with
 * build_app_manifest and compares its public parts with literal values, so a change to a command,
 * grant, icon or plugin setting must be repeated here. The access tests work together, one looking
 * at the permission catalog and the other at the answers the access table gives for window label
 * and page URL. The remaining tests cover version parsing and the hand-over of the web bundle.
 */
#include "manifest/app_manifest.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "manifest/web_bundle.h"

namespace orvo_desktop::manifest {
namespace {

TEST(AppManifest, CarriesTheApplicationsIdentityAndSettings) {
  AppManifest m = build_app_manifest(std::make_unique<EmptyWebBundle>());
  EXPECT_EQ(m.config.product_name, "Orvo");
  EXPECT_EQ(m.config.version, build::kVersion);
  EXPECT_EQ(m.config.identifier, "app.orvo.desktop");
  EXPECT_EQ(m.identity.name, "Orvo");
  EXPECT_EQ(m.identity.version,
            (SemVer{build::kVersionMajor, build::kVersionMinor, build::kVersionPatch, "", ""}));
  EXPECT_EQ(m.identity.crate_name, "orvo-desktop");
  // Vector equality also compares order, so moving a capability fails this as surely as dropping
  // one.
  EXPECT_EQ(
      m.config.capabilities,
      (std::vector<std::string>{"desktop", "launchers", "windows-title-bar", "updates", "tray"}));
  ASSERT_EQ(m.config.plugins.size(), 1u);
  const auto& updater = m.config.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
  EXPECT_EQ(updater["windows"], nlohmann::json({{"installMode", "passive"}}));
  EXPECT_TRUE(updater["pubkey"].is_string());
}

TEST(AppManifest, DefaultWindowIconIsDecodedRgba) {
  // No bundle is needed here, since nothing below touches m.assets.
  AppManifest m = build_app_manifest(nullptr);
  ASSERT_TRUE(m.default_window_icon);
  EXPECT_EQ(m.default_window_icon->width, 512u);
  EXPECT_EQ(m.default_window_icon->height, 512u);
  // Four bytes per pixel: 512 * 512 * 4 = 1048576. Being an ASSERT, it stops the test before the
  // indexing below could run past a shorter buffer.
  ASSERT_EQ(m.default_window_icon->rgba.size(), 1048576u);
  // The corner of the icon is transparent; its centre is the dark disc, opaque.
  EXPECT_EQ(m.default_window_icon->rgba[3], 0);
  // Row 256, column 256: (256 * 512 + 256) * 4 = 525312 is the pixel's first byte, and adding 3
  // reaches its alpha.
  const std::size_t centre = (256 * 512 + 256) * 4;
  EXPECT_EQ(m.default_window_icon->rgba[centre + 3], 255);
  EXPECT_FALSE(m.app_icon);
  EXPECT_FALSE(m.tray_icon);
}

TEST(AppManifest, PermissionsAreAnAllowAndADenyForEachCommand) {
  AppManifest m = build_app_manifest(nullptr);
  const auto& catalog = m.access.catalog();
  // Two permissions for each of 23 commands: the 20 that the grant test counts and the three it
  // lists as ungranted.
  ASSERT_EQ(catalog.size(), 46u);
  // Gives a pointer into the catalog, or null when no identifier matches, hence the ASSERT before
  // the results are dereferenced.
  auto find = [&](std::string_view id) -> const framework::Permission* {
    for (const auto& p : catalog)
      if (p.identifier == id) return &p;
    return nullptr;
  };
  const auto* allow = find("allow-cast-stop-discovery");
  const auto* deny = find("deny-cast-stop-discovery");
  ASSERT_TRUE(allow && deny);
  EXPECT_EQ(allow->allow, std::vector<std::string>{"cast_stop_discovery"});
  EXPECT_TRUE(allow->deny.empty());
  EXPECT_EQ(deny->deny, std::vector<std::string>{"cast_stop_discovery"});
  EXPECT_TRUE(deny->allow.empty());
  EXPECT_TRUE(find("allow-window-idle"));
}

TEST(AppManifest, GrantTableLetsEachWindowCallExactlyItsCommands) {
  AppManifest m = build_app_manifest(nullptr);
  EXPECT_EQ(m.access.grant_count(), 40u);  // 20 commands, two grants each
  const char* url = "http://localhost:3018/library";
  const char* tray_url = "http://localhost:3018/tray.html";
  const std::vector<std::string> tray_only = {"tray_command", "tray_resize", "tray_state"};
  const std::vector<std::string> ungranted = {"install_title_bar", "popup_app_menu", "window_idle"};
  // Walking the full command list means that a new command in neither list above is expected to
  // work in main and floating.
  for (auto command : app_commands()) {
    const std::string c(command);
    const bool is_tray = std::count(tray_only.begin(), tray_only.end(), c) > 0;
    const bool none = std::count(ungranted.begin(), ungranted.end(), c) > 0;
    EXPECT_EQ(m.access.allowed(c, "main", url), !is_tray && !none) << c;
    EXPECT_EQ(m.access.allowed(c, "floating", url), !is_tray && !none && c != "desktop_update")
        << c;
    EXPECT_EQ(m.access.allowed(c, "tray", tray_url), is_tray) << c;
    EXPECT_FALSE(m.access.allowed(c, "other", url)) << c;
    // Same port and path, but a different host text: the grant for localhost does not extend to
    // the loopback address.
    EXPECT_FALSE(m.access.allowed(c, "main", "http://127.0.0.1:3018/library")) << c;
  }
  EXPECT_FALSE(m.access.allowed("plugin:updater|check", "main", url));
  EXPECT_EQ(framework::AccessTable::refusal("settings"), "Command settings not allowed by ACL");
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  EXPECT_EQ(parse_semver("1.2.3-beta.1+abc"), (SemVer{1, 2, 3, "beta.1", "abc"}));
  // Covers missing parts, a letter, a leading zero, an empty part and a sign.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1..3", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(TakeWebBundle, LeavesAnEmptySourceBehind) {
  AppManifest m = build_app_manifest(make_embedded_web_bundle());
  auto bundle = take_web_bundle(m);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->lookup("/index.html"));
  // m.assets must still point to a source after the move, because it is dereferenced here.
  EXPECT_FALSE(m.assets->lookup("/index.html"));
  EXPECT_TRUE(m.assets->listing().empty());
  EXPECT_TRUE(m.assets->csp_hashes("/index.html").empty());
}

}  // namespace
}  // namespace orvo_desktop::manifest
