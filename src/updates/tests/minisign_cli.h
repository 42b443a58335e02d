#pragma once
// Signs files with the minisign command, as a release is signed: the tests' key by default,
// or a key made for the test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sodium.h>

namespace orvo_desktop::updates::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct SigningKey {
  std::filesystem::path secret, pub;
  // The build setting's form: base64 of the public key file.
  std::string setting() const;
};

inline SigningKey test_key() {
  return {std::filesystem::path(ORVO_TEST_KEY_DIR) / "update_test.key",
          std::filesystem::path(ORVO_TEST_KEY_DIR) / "update_test.pub"};
}

inline SigningKey new_key(const std::filesystem::path& dir) {
  SigningKey k{dir / "other.key", dir / "other.pub"};
  run_or_throw(std::string(ORVO_MINISIGN) + " -G -W -f -s '" + k.secret.string() + "' -p '" +
               k.pub.string() + "' >/dev/null");
  return k;
}

// What a release's signature vouches for, as the release is signed.
inline constexpr const char* kReleaseComment = "version:0.1.29 platform:linux-x86_64";

// The .minisig text for `file`: prehashed unless `legacy`.
inline std::string sign(const SigningKey& key, const std::filesystem::path& file, bool legacy,
                        const std::string& trusted_comment = kReleaseComment) {
  auto sig = file.string() + ".minisig";
  run_or_throw(std::string(ORVO_MINISIGN) + " -S " + (legacy ? "-l " : "") + "-s '" +
               key.secret.string() + "' -m '" + file.string() + "' -x '" + sig + "' -t '" +
               trusted_comment + "' >/dev/null");
  return read_text(sig);
}

inline std::string SigningKey::setting() const {
  const std::string text = read_text(pub);
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace orvo_desktop::updates::testing
