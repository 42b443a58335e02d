// Any bytes posted to a window's message handler, read against a document's token or with
// no document armed. A message read as anything but hello must start with the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/envelope.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo_desktop::framework;
  if (size == 0) return 0;
  const bool armed = data[0] & 1;
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // Half the inputs start with the real prefix, so the fuzzer reaches the reader behind it.
  std::string text;
  if (data[0] & 2) {
    text = page_message_prefix(kToken);
    text += raw;
    raw = text;
  }
  const std::string_view token = armed ? kToken : std::string_view();
  const auto read = read_page_message(raw, token);
  if (!read) return 0;
  if (read->kind == PageMessage::Kind::Hello) {
    if (raw != kHelloMessage) std::abort();
    return 0;
  }
  if (!armed || !raw.starts_with(page_message_prefix(kToken))) std::abort();
  if (read->kind == PageMessage::Kind::Invoke && !read->args.is_object()) std::abort();
  return 0;
}
