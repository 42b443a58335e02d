// Set-cookie values of any shape through the rewrite and the reply-header rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/forwarding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo_desktop::server;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto once = rewrite_set_cookie(value);
  if (once.size() > value.size()) std::abort();
  if (rewrite_set_cookie(once) != once) std::abort();  // nothing left to remove
  std::size_t start = 0;
  for (;;) {
    auto semi = once.find(';', start);
    auto part = std::string_view(once).substr(start, semi - start);
    if (!keep_cookie_attribute(part) && !(once.empty() && part.empty())) std::abort();
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  HeaderList upstream{{"set-cookie", std::string(value)}, {"connection", "close"}};
  auto relayed = relay_response_headers(upstream);
  // Every relayed answer ends with the two forwarded guards, whatever came before.
  HeaderList guards;
  add_forwarded_guards(guards);
  if (relayed.size() < guards.size() ||
      !std::equal(guards.begin(), guards.end(), relayed.end() - guards.size()))
    std::abort();
  relayed.resize(relayed.size() - guards.size());
  if (relayed.size() > 1) std::abort();
  if (is_header_text(value) != (relayed.size() == 1)) std::abort();
  if (!relayed.empty() && relayed[0].second != once) std::abort();
  return 0;
}
