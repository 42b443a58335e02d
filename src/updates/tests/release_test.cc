// Version order and the update manifest's form.
#include <gtest/gtest.h>

#include "updates/release.h"

namespace orvo_desktop::updates {
namespace {

// A text that does not parse fails the test with that text in the report, and the default version
// returned in its place lets the remaining comparisons run.
manifest::SemVer v(const char* text) {
  auto parsed = manifest::parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(manifest::SemVer{});
}

// Neighbours are compared in both directions, so a comparison that is right only one way round
// fails. Some pairs catch a plain text comparison: 0.1.9 before 0.1.28, and beta.2 before beta.11,
// where numeric parts count as numbers.
TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each is older than the next.
  const char* ascending[] = {"0.1.9",         "0.1.28",           "0.2.0",      "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",      "1.0.10",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(compare_versions(v(ascending[i]), v(ascending[i + 1])), 0);
    EXPECT_GT(compare_versions(v(ascending[i + 1]), v(ascending[i])), 0);
  }
  // Build metadata takes no part in the order, so two builds of 1.2.3 compare as equal.
  EXPECT_EQ(compare_versions(v("1.2.3+build.5"), v("1.2.3+other")), 0);
  EXPECT_EQ(compare_versions(v("1.2.3"), v("1.2.3")), 0);
}

// Both members are pasted in as raw JSON, so a case can put a wrong type there. A `rest` that is
// not empty must begin with its own comma. The two platforms share the url but carry different
// signatures, "s" and "sig", which shows which entry was picked.
std::string manifest_with(const std::string& version_member, const std::string& rest,
                          const std::string& url = "https://cdn.orvo.test/orvo-desktop") {
  return "{" + version_member + rest + R"(,"platforms":{"linux-aarch64":{"url":")" + url +
         R"(","signature":"s"},"linux-x86_64":{"url":")" + url + R"(","signature":"sig"}}})";
}

TEST(UpdateManifest, ANewerVersionIsAnOfferWithItsNotes) {
  auto r = parse_update_manifest(
      manifest_with(R"("version":"0.1.29")",
                    R"(,"notes":"### Fixes","pub_date":"2027-01-05T12:00:00Z")"),
      v("0.1.28"), "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the first check is that the manifest was readable, this one that it
  // holds an offer.
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->version, "0.1.29");
  EXPECT_EQ(r.value()->notes, "### Fixes");
  EXPECT_EQ(r.value()->url, "https://cdn.orvo.test/orvo-desktop");
  EXPECT_EQ(r.value()->signature, "sig");

  auto aarch = parse_update_manifest(manifest_with(R"("version":"0.1.29")", ""), v("0.1.28"),
                                     "linux-aarch64");
  ASSERT_TRUE(aarch && aarch.value());
  EXPECT_EQ(aarch.value()->signature, "s");
  EXPECT_EQ(aarch.value()->notes, std::nullopt);
}

// Finding no update is a success with an empty value, unlike a malformed manifest, which is an
// error. By version order 0.1.28-rc.1 comes before the running 0.1.28 and 0.1.28+2 equals it, so
// neither is offered.
TEST(UpdateManifest, NothingNewerOrNothingForThisPlatformIsNoUpdate) {
  struct Case {
    const char* name;
    std::string text;
    const char* platform;
  } cases[] = {
      {"same version", manifest_with(R"("version":"0.1.28")", ""), "linux-x86_64"},
      {"older version", manifest_with(R"("version":"0.1.27")", ""), "linux-x86_64"},
      {"pre-release of the running version", manifest_with(R"("version":"0.1.28-rc.1")", ""),
       "linux-x86_64"},
      {"build metadata only", manifest_with(R"("version":"0.1.28+2")", ""), "linux-x86_64"},
      {"other platform only",
       R"({"version":"9.0.0","platforms":{"linux-aarch64":{"url":"https://a.test/x","signature":"s"}}})",
       "linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text, v("0.1.28"), c.platform);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value());
  }
}

// The readable versions here are newer than the running 0.1.28, so a case cannot pass as merely
// "nothing newer". In the last case the notes alone are kMaxManifestBytes long, and the JSON
// around them takes the text over the limit.
TEST(UpdateManifest, MalformedManifestsFailTheCheck) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no version", R"({"platforms":{}})"},
      {"version a number", manifest_with(R"("version":29)", "")},
      {"version not semantic", manifest_with(R"("version":"0.1")", "")},
      {"notes not text", manifest_with(R"("version":"0.1.29")", R"(,"notes":["a"])")},
      {"date not text", manifest_with(R"("version":"0.1.29")", R"(,"pub_date":5)")},
      {"no platforms", R"({"version":"0.1.29"})"},
      {"platforms an array", R"({"version":"0.1.29","platforms":[]})"},
      {"entry not an object", R"({"version":"0.1.29","platforms":{"linux-x86_64":"x"}})"},
      {"no url", R"({"version":"0.1.29","platforms":{"linux-x86_64":{"signature":"s"}}})"},
      {"no signature",
       R"({"version":"0.1.29","platforms":{"linux-x86_64":{"url":"https://a.test/p"}}})"},
      {"signature not text",
       R"({"version":"0.1.29","platforms":{"linux-x86_64":{"url":"https://a.test/p","signature":1}}})"},
      {"http url", manifest_with(R"("version":"0.1.29")", "", "http://cdn.orvo.test/orvo-desktop")},
      {"url without host", manifest_with(R"("version":"0.1.29")", "", "https:///orvo-desktop")},
      {"file url", manifest_with(R"("version":"0.1.29")", "", "file:///usr/bin/orvo-desktop")},
      {"huge file", manifest_with(R"("version":"0.1.29")",
                                  R"(,"notes":")" + std::string(kMaxManifestBytes, 'x') + "\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_update_manifest(c.text, v("0.1.28"), "linux-x86_64"));
  }
}

}  // namespace
}  // namespace orvo_desktop::updates
