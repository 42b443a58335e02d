#pragma once
// Presenting a page's API call to the service as if it came from the service's own origin,
// and bringing the service's answer back in a form the loopback origin keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "server/http_types.h"

namespace orvo_desktop::server {

// How the forwarded request carries a body.
struct UpstreamBody {
  bool present = false;                 // the page's body is streamed to the service
  std::optional<std::uint64_t> length;  // known size; none: the client frames it in chunks
};

struct UpstreamRequest {
  std::string url;
  std::string method;
  HeaderList headers;
  UpstreamBody body;
};

bool is_hop_by_hop(std::string_view lower_name);
bool keep_cookie_attribute(std::string_view part);
std::string rewrite_set_cookie(std::string_view value);
// Visible ASCII, space and tab only.
bool is_header_text(std::string_view value);

// The path-and-query of a request target as received ("/" when it has none).
std::string_view target_path_and_query(std::string_view target);

// `body_length` / `chunked` describe the page's framing of its body.
UpstreamRequest build_upstream_request(std::string_view service_origin,
                                       const boost::beast::http::request_header<>& request,
                                       std::optional<std::uint64_t> body_length, bool chunked);

// The reply head for a service answer: hop-by-hop names dropped, cookies rewritten, invalid
// cookie values left out, everything else kept as received.
HeaderList relay_response_headers(const HeaderList& upstream);

// Walks a header map in its order: each name at its first appearance, then all its values.
// Names come out in lower case.
template <class Fn>
void for_each_header_grouped(const boost::beast::http::fields& fields, Fn&& fn);

std::string lower_ascii(std::string_view s);

template <class Fn>
void for_each_header_grouped(const boost::beast::http::fields& fields, Fn&& fn) {
  std::vector<std::string> seen;
  for (const auto& f : fields) {
    std::string name = lower_ascii(f.name_string());
    bool already = false;
    for (const auto& s : seen)
      if (s == name) {
        already = true;
        break;
      }
    if (already) continue;
    auto range = fields.equal_range(f.name_string());
    for (auto it = range.first; it != range.second; ++it) fn(std::string_view(name), it->value());
    seen.push_back(std::move(name));
  }
}

}  // namespace orvo_desktop::server
