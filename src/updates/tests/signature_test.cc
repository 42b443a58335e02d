// Package signatures made with the minisign command, checked by the updater's verifier.
#include <gtest/gtest.h>

#include <random>

#include "manifest/update_key.h"
#include "tests/support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/tests/minisign_cli.h"

namespace orvo_desktop::updates {
namespace {
using namespace updates::testing;

// Holds a package for the tests to sign with the command-line tool, and the public key the
// verifier checks against. The key is read through the build setting's form, the same form the
// updater's settings take.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    package_.resize(300 * 1024);
    for (auto& c : package_) c = static_cast<char>(rng());
    file_ = dir_.path() / "orvo-desktop";
    write_text(file_, package_);
    auto key = parse_public_key_setting(test_key().setting());
    ASSERT_TRUE(key) << key.error();
    key_ = key.value();
  }

  // A signature that does not parse and one that does not verify both come back as a failure, so
  // callers need not know which step refused it.
  framework::Result<void> check(const std::string& package, const std::string& sig_text) {
    auto sig = parse_signature(sig_text);
    if (!sig) return framework::fail(sig.error());
    // Streamed in uneven pieces, as a download arrives.
    PackageVerifier v(key_, sig.value());
    std::span<const unsigned char> all(reinterpret_cast<const unsigned char*>(package.data()),
                                       package.size());
    // The fixture's 307200 bytes make 39 pieces of 7777 and a last one of 3897, which std::min
    // cuts to fit. An empty package runs no update and goes straight to verify.
    for (std::size_t at = 0; at < all.size(); at += 7777)
      v.update(all.subspan(at, std::min<std::size_t>(7777, all.size() - at)));
    // The whole package is handed over again because a legacy signature covers the raw bytes,
    // while a prehashed one covers their digest.
    return v.verify(all);
  }

  orvo_desktop::testing::TempDir dir_;
  std::string package_;
  std::filesystem::path file_;
  PublicKey key_;
};

TEST_F(Signatures, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto text = sign(test_key(), file_, legacy);
    auto sig = parse_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig.value().prehashed, !legacy);
    EXPECT_EQ(sig.value().trusted_comment, kReleaseComment);
    auto r = check(package_, text);
    EXPECT_TRUE(r) << r.error();
  }
}

// Flips one character of the given line of a signature file, keeping it base64.
std::string flip_in_line(std::string text, int line, std::size_t offset) {
  // Lines count from zero: 1 holds the signature and 3 the global signature. Each step moves just
  // past the next newline.
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  char& c = text[at + offset];
  // An A becomes B and anything else becomes A, so the text always changes and its length does
  // not.
  c = c == 'A' ? 'B' : 'A';
  return text;
}

TEST_F(Signatures, TamperedPackagesAndSignaturesAreRefused) {
  const auto other = new_key(dir_.path());
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto good = sign(test_key(), file_, legacy);
    std::string flipped = package_;
    flipped[flipped.size() / 2] ^= 0x01;
    // An old release re-labelled as a newer one.
    std::string comment_changed = good;
    // Both texts are 14 characters long. The package signature still matches after this change;
    // the global signature, which also covers the trusted comment, is what has to catch it.
    comment_changed.replace(comment_changed.find("version:0.1.29"), 14, "version:9.9.99");
    struct Case {
      const char* name;
      std::string package, signature;
    } cases[] = {
        {"signed with another key", package_, sign(other, file_, legacy)},
        {"a flipped byte in the package", flipped, good},
        {"a truncated download", package_.substr(0, package_.size() - 1), good},
        {"an empty download", "", good},
        {"a flipped byte in the signature", package_, flip_in_line(good, 1, 40)},
        {"a flipped byte in the global signature", package_, flip_in_line(good, 3, 10)},
        {"a changed trusted comment", package_, comment_changed},
        {"an empty signature", package_, ""},
        {"the signature lines only", package_, good.substr(0, good.find("trusted comment:"))},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(check(c.package, c.signature));
    }
  }
}

// Tokens are separated by whitespace and have to match in full: 0.1.290 and myversion: do not
// count. Order and unrelated tokens are free, and a repeated token is accepted if it says the
// same, but a conflicting version or platform refuses the comment, whether it comes first or last.
TEST(TrustedComments, OnlyOneNamingThisVersionAndPlatformIsARelease) {
  struct Case {
    const char* comment;
    bool accepted;
  } cases[] = {
      {"version:0.1.29 platform:linux-x86_64", true},
      {"platform:linux-x86_64 version:0.1.29", true},
      {"timestamp:1767052800\tfile:orvo-desktop  version:0.1.29 platform:linux-x86_64 ", true},
      {"version:0.1.29 platform:linux-x86_64 version:0.1.29", true},
      {"", false},
      {"orvo test release", false},
      {"version:0.1.29", false},
      {"platform:linux-x86_64", false},
      {"version:0.1.28 platform:linux-x86_64", false},
      {"version:0.1.290 platform:linux-x86_64", false},
      {"version:0.1.29+b platform:linux-x86_64", false},
      {"version:0.1.29 platform:linux-aarch64", false},
      {"version: 0.1.29 platform:linux-x86_64", false},
      {"version:0.1.29 platform:linux-x86_64 version:9.9.9", false},
      {"version:9.9.9 version:0.1.29 platform:linux-x86_64", false},
      {"version:0.1.29 platform:linux-x86_64 platform:linux-aarch64", false},
      {"myversion:0.1.29 xplatform:linux-x86_64", false},
      {"version=0.1.29 platform=linux-x86_64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(bool(check_trusted_comment(c.comment, "0.1.29", "linux-x86_64")), c.accepted);
  }
}

// This reads the key configured for the build, not the tests' key, so a malformed setting shows up
// here rather than at the first update.
TEST(PublicKeys, TheBuildsKeyIsAWellFormedMinisignKey) {
  auto key = parse_public_key_setting(manifest::update_pubkey());
  EXPECT_TRUE(key) << key.error();
}

TEST(PublicKeys, OnlyAWellFormedKeyIsAccepted) {
  auto good = test_key().setting();
  // The good key is parsed first, so that the refusals below cannot come from a parser that
  // refuses everything.
  EXPECT_TRUE(parse_public_key_setting(good));
  const char* bad[] = {
      "",
      "not base64!",
      // A key line of 36 bytes: no room for the key id and the key.
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDRBNEE0QTRBNEE0QTRBNEEKUldSS1NrcEtTa3BL"
      "U2lBZ0lDQWdJQ0FnSUNBZ0lDQWdJQ0FnSUNBZ0lDQWdJQ0FnCg==",
      // Only the key line.
      "UldUcFd1ZmYrMk1yUVgrMGdMYmJBMVVvek4vbll2ZkpoRVV0Q09mMkc0ejZVN0JYUHBqRTF4cVAK",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(parse_public_key_setting(b));
  }
}

}  // namespace
}  // namespace orvo_desktop::updates
