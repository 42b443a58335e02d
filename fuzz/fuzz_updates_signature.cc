// Signature texts, trusted comments and package headers of any shape: nothing is accepted
// that does not name the release, and only an ELF header passes as a program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "updates/minisign.h"
#include "updates/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo_desktop::updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto sig = parse_signature(text)) {
    if (text.find(sig.value().trusted_comment) == std::string_view::npos) std::abort();
  }
  if (check_trusted_comment(text, "0.1.29", "linux-x86_64")) {
    if (text.find("version:0.1.29") == std::string_view::npos ||
        text.find("platform:linux-x86_64") == std::string_view::npos)
      std::abort();
  }
  if (check_executable_header({data, size})) {
    if (size < kExecutableHeaderBytes || std::memcmp(data,
                                                     "\x7f"
                                                     "ELF",
                                                     4) != 0)
      std::abort();
  }
  return 0;
}
