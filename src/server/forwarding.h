#pragma once
// Presenting a page's API call to the service as if it came from the service's own origin,
// and bringing the service's answer back in a form the loopback origin keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "server/http_types.h"

namespace orvo_desktop::server {

// How the forwarded request carries a body.
struct UpstreamBody {
  bool present = false;                 // the page's body is streamed to the service
  std::optional<std::uint64_t> length;  // known size; none: the client frames it in chunks
};

struct UpstreamRequest {
  std::string url;     // the service origin followed by the target
  std::string target;  // path and query exactly as the page sent them, for the request line
  std::string method;
  HeaderList headers;
  UpstreamBody body;
  // Slower than low_speed_limit bytes a second for low_speed_seconds ends the transfer as cut
  // short; 0 seconds: no such limit.
  long low_speed_limit = 0;
  long low_speed_seconds = 0;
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
// cookie values left out, everything else kept as received, then the forwarded guards.
HeaderList relay_response_headers(const HeaderList& upstream);

// Appends what every answer on a forwarded path carries: "content-security-policy: sandbox"
// and "x-content-type-options: nosniff". A document of the service opened in a frame then has
// an opaque origin, never the page's, and no answer is sniffed into another type; fetches and
// XHR of the page read the answers as before.
void add_forwarded_guards(HeaderList& headers);

// Walks a header map in its order: each name at its first appearance, then all its values.
// Names come out in lower case. One pass over the map, whatever the number of names.
template <class Fn>
void for_each_header_grouped(const boost::beast::http::fields& fields, Fn&& fn);

std::string lower_ascii(std::string_view s);

// The indices of `names` in grouped order: each name at its first appearance, followed by
// the later indices of the same name in their order. Linear in the number of names.
std::vector<std::size_t> grouped_order(const std::vector<std::string_view>& names);

template <class Fn>
void for_each_header_grouped(const boost::beast::http::fields& fields, Fn&& fn) {
  std::vector<std::string> lowered;
  std::vector<std::string_view> values;
  for (const auto& f : fields) {
    lowered.push_back(lower_ascii(f.name_string()));
    values.push_back(f.value());
  }
  std::vector<std::string_view> names(lowered.begin(), lowered.end());
  for (auto i : grouped_order(names)) fn(names[i], values[i]);
}

}  // namespace orvo_desktop::server
