/*
 * Turns minisign text into keys and signatures and checks a package against them. The parsers
 * split the text into lines, decode the base64 ones and copy fixed byte ranges out, so their
 * results do not point into the input. PackageVerifier takes the package in pieces; verify() comes
 * after the last one and checks the key id, the package signature and the trusted comment's
 * signature, in that order. check_trusted_comment then reads that comment's tokens.
 */
#include "updates/minisign.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace orvo_desktop::updates {
namespace {

using framework::fail;

// Threads may race here, as call_once runs the start-up once. If it throws, the flag stays unset
// and the next caller tries again.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  });
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes for every four characters, plus three spare: the 56 characters of a 42-byte key
  // line get 56 / 4 * 3 + 3 = 45 bytes, which the resize below cuts to 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // `end` must also have reached the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on "\n", dropping a "\r" before it; a final line break ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Must leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space is part of the prefix: the global signature covers only the text after it.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

framework::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("the public key is not a comment line and a key line");
  auto raw = decode_base64(lines[1]);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42. Testing the size first keeps the
  // indexing and the copies below in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the public key line is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

framework::Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto text = decode_base64(base64_text);
  if (!text) return fail("the public key setting is not base64");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

framework::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the signature is not four minisign lines");
  auto raw = decode_base64(lines[1]);
  // 2 + 8 + 64 = 74 bytes. The second letter picks the form: 'D' signs the package's hash, 'd' its
  // bytes.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("the signature line is not an Ed25519 signature");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature is malformed");
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

PackageVerifier::PackageVerifier(PublicKey key, Signature signature)
    : key_(key), signature_(std::move(signature)) {
  init_sodium();
  crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageVerifier::update(std::span<const unsigned char> piece) {
  if (signature_.prehashed) crypto_generichash_update(&hash_, piece.data(), piece.size());
}

// To be called once, since finishing the hash closes its state.
framework::Result<void> PackageVerifier::verify(std::span<const unsigned char> whole) {
  if (sodium_memcmp(key_.key_id.data(), signature_.key_id.data(), 8) != 0)
    return fail("the package was signed with another key");
  int rc;
  if (signature_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_, digest, sizeof digest);
    rc = crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest,
                                     key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.signature.data(), whole.data(), whole.size(),
                                     key_.key.data());
  }
  if (rc != 0) return fail("the package signature does not verify");
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one package signature.
  std::vector<unsigned char> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(),
                                  key_.key.data()) != 0)
    return fail("the trusted comment's signature does not verify");
  return {};
}

framework::Result<void> check_trusted_comment(std::string_view comment, std::string_view version,
                                              std::string_view platform) {
  constexpr std::string_view kVersion = "version:", kPlatform = "platform:";
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  bool named_version = false, named_platform = false;
  while (true) {
    const auto start = comment.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto token = comment.substr(0, comment.find_first_of(kSpace));
    comment.remove_prefix(token.size());
    if (token.starts_with(kVersion)) {
      // Each occurrence is compared as exact text: a repeated equal token passes, while
      // "version:1.2.3 version:1.2.4" fails whichever version is expected.
      if (token.substr(kVersion.size()) != version)
        return fail("the package was signed as another version");
      named_version = true;
    } else if (token.starts_with(kPlatform)) {
      if (token.substr(kPlatform.size()) != platform)
        return fail("the package was signed for another platform");
      named_platform = true;
    }
  }
  if (!named_version) return fail("the package's signature names no version");
  if (!named_platform) return fail("the package's signature names no platform");
  return {};
}

framework::Result<void> verify_package(const PublicKey& key, const Signature& signature,
                                       std::span<const unsigned char> package) {
  PackageVerifier v(key, signature);
  // Serves both forms: a prehashed signature uses the bytes here and ignores them in verify(), the
  // legacy one does the reverse.
  v.update(package);
  return v.verify(package);
}

}  // namespace orvo_desktop::updates
