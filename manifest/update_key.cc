/*
 * Hands out the build's public key setting as a view.
 */
#include "manifest/update_key.h"

#include "build_settings.h"

namespace orvo_desktop::manifest {

std::string_view update_pubkey() { return build::kUpdatePubkey; }

}  // namespace orvo_desktop::manifest
