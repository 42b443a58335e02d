#pragma once
// The public key that verifies update packages: base64 of a minisign public key text.
#include <string_view>

namespace orvo_desktop::manifest {

std::string_view update_pubkey();

}  // namespace orvo_desktop::manifest
