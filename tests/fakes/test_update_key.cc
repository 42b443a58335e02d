// The update key of the end-to-end tests' build of the application: packages signed with
// update_test.key beside this file verify against it.
#include "manifest/update_key.h"

namespace orvo_desktop::manifest {

std::string_view update_pubkey() {
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDEyQjYzRkJERkU3NUFFOQpSV1RwV3Vm"
         "ZisyTXJRWCswZ0xiYkExVW96Ti9uWXZmSmhFVXRDT2YyRzR6NlU3QlhQcGpFMXhxUAo=";
}

}  // namespace orvo_desktop::manifest
