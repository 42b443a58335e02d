/*
 * Checks the embedded web bundle as the build fills it: which keys lookup accepts, that the spans
 * it returns point at stored bytes, and that the store keeps its first source. The tests use the
 * real embedded table, so they need the named files to be part of the build.
 */
#include "manifest/web_bundle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvo_desktop::manifest {
namespace {

// Keys are compared byte for byte, so case changes, queries, trailing slashes and percent escapes
// all miss. The sv literal keeps the NUL, giving a 13-byte key instead of "/index.html".
TEST(WebBundle, LooksUpExactPathsOnly) {
  using namespace std::literals;
  auto bundle = make_embedded_web_bundle();
  struct Case {
    std::string_view key;
    bool found;
  } cases[] = {
      {"/index.html", true},
      {"/tray.html", true},
      {"/.well-known/apple-app-site-association", true},
      {"/assets/Ez0000aa.js", true},
      {"/assets/EZ0000AA.js", false},
      {"/assets/Ez0000aa.js?v=1", false},
      {"/assets/Ez0000aa.js/", false},
      {"/%61ssets/Ez0000aa.js", false},
      {"index.html", false},
      {"/", false},
      {"/library", false},
      {"", false},
      {"/index.html\0x"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle->lookup(c.key).has_value(), c.found) << c.key;
}

TEST(WebBundle, HandsOutTheStoredBytesInPlace) {
  auto bundle = make_embedded_web_bundle();
  // A file of zero bytes is still found, which differs from nullopt.
  auto empty = bundle->lookup("/assets/Ez0000aa.js");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  auto index = bundle->lookup("/index.html");
  ASSERT_TRUE(index);
  const std::string_view text(reinterpret_cast<const char*>(index->data()), index->size());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  // Two lookups see the same bytes: nothing is copied per request.
  EXPECT_EQ(bundle->lookup("/index.html")->data(), index->data());
}

TEST(WebBundleStore, IsFilledOnceAndEmptyBefore) {
  WebBundleStore store;
  EXPECT_FALSE(store.get().lookup("/index.html"));
  EXPECT_TRUE(store.init(make_embedded_web_bundle()));
  EXPECT_FALSE(store.init(std::make_unique<EmptyWebBundle>()));
  EXPECT_TRUE(store.get().lookup("/index.html"));
}

}  // namespace
}  // namespace orvo_desktop::manifest
