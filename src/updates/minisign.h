#pragma once
// Signatures of update packages: minisign public keys and signature files, checked with
// libsodium. The package is hashed while it streams in ("ED": BLAKE2b-512 of the file) or
// read back whole ("Ed": the file's bytes themselves).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "framework/result.h"

namespace orvo_desktop::updates {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The build setting: base64 of the two-line key text (a comment line, then the key line).
framework::Result<PublicKey> parse_public_key_setting(std::string_view base64_text);
// The key text itself.
framework::Result<PublicKey> parse_public_key(std::string_view text);
// The four lines of a .minisig file.
framework::Result<Signature> parse_signature(std::string_view text);

// Feeds the package through as it arrives; verifies once it is whole.
class PackageVerifier {
 public:
  PackageVerifier(PublicKey key, Signature signature);
  void update(std::span<const unsigned char> piece);
  // `whole` is the entire package; read only for the legacy form, which signs the bytes.
  framework::Result<void> verify(std::span<const unsigned char> whole);
  bool prehashed() const { return signature_.prehashed; }
  // Vouched for by the key only once verify() has succeeded.
  const std::string& trusted_comment() const { return signature_.trusted_comment; }

 private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_;
};

// Whether a verified trusted comment names this release. It is whitespace-separated
// key:value tokens, as the signing tool's own "timestamp:" and "file:" are; it must hold
// "version:<version>" and "platform:<platform>", and no other value for either key. Other
// tokens may be there too.
framework::Result<void> check_trusted_comment(std::string_view comment, std::string_view version,
                                              std::string_view platform);

// One-shot check of a whole package held in memory.
framework::Result<void> verify_package(const PublicKey& key, const Signature& signature,
                                       std::span<const unsigned char> package);

}  // namespace orvo_desktop::updates
