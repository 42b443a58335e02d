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

 private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_;
};

// One-shot check of a whole package held in memory.
framework::Result<void> verify_package(const PublicKey& key, const Signature& signature,
                                       std::span<const unsigned char> package);

}  // namespace orvo_desktop::updates
