// Decodes arbitrary bytes as one Cast message and as a frame stream fed in pieces.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cast/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo_desktop::cast;
  std::span<const std::uint8_t> input(data, size);
  if (auto m = decode_cast_message(input)) {
    // What decodes must re-encode and decode to the same message.
    auto again = decode_cast_message(
        encode_cast_message(m->source_id, m->destination_id, m->namespace_, m->payload_utf8));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  CastFrameReader reader;
  std::size_t step = size > 0 ? (data[0] % 13) + 1 : 1;
  for (std::size_t i = 0; i < size; i += step) {
    reader.feed(input.subspan(i, std::min(step, size - i)));
    while (reader.next()) {
    }
  }
  return 0;
}
