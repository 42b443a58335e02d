// Version order and the update manifest's form.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "updates/release.h"
#include "updates/tests/program_bytes.h"

namespace orvo_desktop::updates {
namespace {

// A text that does not parse is reported, and a default version is returned so that the calling
// test can go on to its next comparison instead of reading an empty optional.
manifest::SemVer v(const char* text) {
  auto parsed = parse_release_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(manifest::SemVer{});
}

// The pre-release entries follow semantic versioning precedence: 1.0.0-alpha is below
// 1.0.0-alpha.1 because it has fewer identifiers, beta.2 is below beta.11 because 2 and 11 compare
// as numbers, and 1.0.0 is above all of its pre-releases.
TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each is older than the next.
  const char* ascending[] = {"0.1.9",         "0.1.28",           "0.2.0",      "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",      "1.0.10",
                             "10.0.0"};
  // With 13 entries, i runs from 0 to 11 so that i + 1 stays in range. Each pair is compared both
  // ways, since a comparison that always returned a negative number would pass the first check
  // alone.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(compare_versions(v(ascending[i]), v(ascending[i + 1])), 0);
    EXPECT_GT(compare_versions(v(ascending[i + 1]), v(ascending[i])), 0);
  }
  // Numeric identifiers are numbers, however long: not text, not cut at 64 bits.
  const char* numeric[] = {"1.0.0-2",
                           "1.0.0-10",
                           "1.0.0-18446744073709551615",
                           "1.0.0-18446744073709551616",
                           "1.0.0-18446744073709551617",
                           "1.0.0-99999999999999999999999999",
                           "1.0.0-100000000000000000000000000",
                           "1.0.0-100000000000000000000000000.1",
                           "1.0.0-0a"};
  // 18446744073709551615 is 2^64 - 1. In a 64-bit integer the next two entries would wrap to 0 and
  // 1, or become equal if clamped, and either would break the order. The last entry, 0a, is text
  // and so ranks above any number.
  for (std::size_t i = 0; i + 1 < std::size(numeric); ++i) {
    SCOPED_TRACE(std::string(numeric[i]) + " < " + numeric[i + 1]);
    EXPECT_LT(compare_versions(v(numeric[i]), v(numeric[i + 1])), 0);
    EXPECT_GT(compare_versions(v(numeric[i + 1]), v(numeric[i])), 0);
  }
  // Equality must hold past 64 bits as well, so an over-long number cannot just be treated as
  // greater than whatever it meets.
  EXPECT_EQ(compare_versions(v("1.0.0-18446744073709551616"), v("1.0.0-18446744073709551616")), 0);
  // Build metadata takes no part in precedence, so versions that differ after the plus sign
  // compare as equal.
  EXPECT_EQ(compare_versions(v("1.2.3+build.5"), v("1.2.3+other")), 0);
  EXPECT_EQ(compare_versions(v("1.2.3"), v("1.2.3")), 0);
}

// The table sets the limits of the grammar. A numeric pre-release identifier may not start with a
// zero (rc.01), while one containing a letter may (0a), and so may build metadata (+001). A hyphen
// is an ordinary identifier character, which is why 1.0.0--- is valid. The 64-bit limit applies to
// the core numbers: 18446744073709551616 is accepted as a pre-release identifier and refused as a
// major version.
TEST(ReleaseVersion, OnlyTheSemanticVersioningFormIsAVersion) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0", true},
      {"0.1.29", true},
      {"10.20.30", true},
      {"1.0.0-0", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0---", true},
      {"1.0.0-0a.00a", true},
      {"1.0.0+001", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.2.3-rc.1+build.5", true},
      {"1.0.0-18446744073709551616", true},
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"0.1.29-", false},
      {"0.1.29+", false},
      {"0.1.29-+b", false},
      {"0.1.29-rc.", false},
      {"0.1.29-.rc", false},
      {"0.1.29-rc..1", false},
      {"0.1.29-01", false},
      {"0.1.29-rc.01", false},
      {"0.1.29+b..c", false},
      {"0.1.29+b+c", false},
      {"0.1.29-rc_1", false},
      {"0.1.29-r\xc3\xa9", false},
      {"01.1.29", false},
      {"0.01.29", false},
      {"0.1.029", false},
      {"v0.1.29", false},
      {" 0.1.29", false},
      {"0.1.29 ", false},
      {"0.1.29\n", false},
      {"-0.1.29", false},
      {"+0.1.29", false},
      {"0.1.-29", false},
      {"0.1.2a", false},
      {"0.1.29-rc.1-+x", true},
      // Past 64 bits a version number cannot be held; such a release is refused.
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_release_version(c.text).has_value(), c.valid);
  }
}

TEST(ExecutableHeader, OnlyAProgramForThisMachinePasses) {
  // /proc/self/exe is the running test binary, a program a real linker produced for this machine.
  // It gives the check something to accept other than the hand-built header used below.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string own((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // The first case cuts its header from this string, so a failed read has to end the test here.
  ASSERT_GE(own.size(), kExecutableHeaderBytes);
  // Each call starts from a fresh valid header and applies one change, so a refused case can be
  // put down to that change alone. The unchanged header is itself a passing case.
  auto with = [](auto change) {
    Elf64_Ehdr h = testing::program_header();
    change(h);
    return testing::header_bytes(h);
  };
  struct Case {
    const char* name;
    std::string head;
    bool passes;
  } cases[] = {
      {"this test program", own.substr(0, kExecutableHeaderBytes), true},
      {"a position-independent program", with([](Elf64_Ehdr&) {}), true},
      {"a fixed-address program", with([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }), true},
      {"a text file of 57 bytes", "#!/bin/sh\necho 'this is not the program you are after'\n",
       false},
      {"nothing", "", false},
      {"a header cut short", with([](Elf64_Ehdr&) {}).substr(0, 63), false},
      {"not ELF", with([](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; }), false},
      {"32-bit", with([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), false},
      {"big-endian", with([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), false},
      {"another ELF version", with([](Elf64_Ehdr& h) { h.e_version = 2; }), false},
      {"another machine",
       with([](Elf64_Ehdr& h) { h.e_machine = h.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64; }),
       false},
      {"32-bit x86", with([](Elf64_Ehdr& h) { h.e_machine = EM_386; }), false},
      {"an object file", with([](Elf64_Ehdr& h) { h.e_type = ET_REL; }), false},
      {"a core dump", with([](Elf64_Ehdr& h) { h.e_type = ET_CORE; }), false},
      {"no entry point", with([](Elf64_Ehdr& h) { h.e_entry = 0; }), false},
      {"no program headers", with([](Elf64_Ehdr& h) { h.e_phnum = 0; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed explicitly because header bytes contain zeros, at which a C string
    // would end.
    auto r = check_executable_header(
        {reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()});
    EXPECT_EQ(bool(r), c.passes) << (r ? "" : r.error());
  }
}

// `version_member` is raw JSON and may hold a non-string, and `rest` brings its own leading comma.
// Both platforms share the url but carry different signatures, "s" for linux-aarch64 and "sig" for
// linux-x86_64, so a test can tell which entry was picked.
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
  // There are two layers: the outer result says whether the manifest was acceptable, and the
  // optional inside it says whether there is an offer.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->version, "0.1.29");
  EXPECT_EQ(r.value()->notes, "### Fixes");
  EXPECT_EQ(r.value()->url, "https://cdn.orvo.test/orvo-desktop");
  EXPECT_EQ(r.value()->signature, "sig");

  // With the platform changed, the other entry's signature comes back, and a manifest without
  // notes yields nullopt rather than an empty string.
  auto aarch = parse_update_manifest(manifest_with(R"("version":"0.1.29")", ""), v("0.1.28"),
                                     "linux-aarch64");
  ASSERT_TRUE(aarch && aarch.value());
  EXPECT_EQ(aarch.value()->signature, "s");
  EXPECT_EQ(aarch.value()->notes, std::nullopt);
}

// None of these is an error: the result succeeds and holds no offer. Against the running 0.1.28,
// 0.1.28-rc.1 is lower and 0.1.28+2 is equal, so neither counts as newer. Version 9.0.0 is newer
// but has no linux-x86_64 entry.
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
      {"a malformed entry for another platform only",
       R"({"version":"9.0.0","platforms":{"linux-aarch64":{"url":"http://a.test/x"}}})",
       "linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text, v("0.1.28"), c.platform);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value());
  }
}

// A mistake in one platform's entry must not stop updates on another, so a bad entry has no effect
// unless it is for the requested platform.
TEST(UpdateManifest, MalformedEntriesForOtherPlatformsDoNotMatter) {
  const std::string ours =
      R"("linux-x86_64":{"url":"https://cdn.orvo.test/orvo-desktop","signature":"sig"})";
  const char* others[] = {
      R"("linux-aarch64":{"url":"http://cdn.orvo.test/orvo-desktop-arm","signature":"s"})",
      R"("darwin-aarch64":{"url":"https://cdn.orvo.test/orvo.app.tar.gz"})",
      R"("windows-x86_64":{"signature":7})",
      R"("linux-armv7":"https://cdn.orvo.test/x")",
      R"("linux-riscv64":null)",
  };
  for (const char* other : others) {
    SCOPED_TRACE(other);
    // The bad entry is placed both after and before the wanted one, so the outcome may not depend
    // on which is reached first.
    for (bool ours_first : {true, false}) {
      // The inner parentheses build a std::string first; `other` and "," are both character
      // pointers and could not be added.
      const std::string entries = ours_first ? ours + "," + other : other + ("," + ours);
      auto r = parse_update_manifest(R"({"version":"0.1.29","platforms":{)" + entries + "}}",
                                     v("0.1.28"), "linux-x86_64");
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r.value());
      EXPECT_EQ(r.value()->url, "https://cdn.orvo.test/orvo-desktop");
      EXPECT_EQ(r.value()->signature, "sig");
    }
  }
}

// Here the outer result itself must be false, which sets these cases apart from a manifest with no
// update to offer. The huge file is well-formed JSON with an acceptable version; its notes alone
// are kMaxManifestBytes long, so the text around them takes it past the limit.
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
      {"version with an empty pre-release", manifest_with(R"("version":"0.1.29-")", "")},
      {"version with a leading zero", manifest_with(R"("version":"0.1.29-rc.01")", "")},
      {"version with a prefix", manifest_with(R"("version":"v0.1.29")", "")},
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
