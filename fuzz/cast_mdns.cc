// Parses arbitrary bytes as a multicast DNS packet.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cast/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvo_desktop::cast::parse_mdns_packet(std::span<const std::uint8_t>(data, size));
  return 0;
}
