#include "server/forwarding.h"

#include <array>
#include <unordered_map>

namespace orvo_desktop::server {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop{"te",
                                                    "trailer",
                                                    "upgrade",
                                                    "connection",
                                                    "keep-alive",
                                                    "proxy-connection",
                                                    "transfer-encoding",
                                                    "proxy-authenticate",
                                                    "proxy-authorization"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Returns indexes into `names`, with equal names side by side, groups in order of first appearance
// and the original order inside each group. For a, b, a, c the result is 0, 2, 1, 3.
std::vector<std::size_t> grouped_order(const std::vector<std::string_view>& names) {
  std::unordered_map<std::string_view, std::size_t> group_of;
  group_of.reserve(names.size());
  std::vector<std::size_t> group(names.size());
  // The map's size is read before the insertion, so a new name gets the next free group number and
  // a known one keeps its own.
  for (std::size_t i = 0; i < names.size(); ++i)
    group[i] = group_of.try_emplace(names[i], group_of.size()).first->second;
  // A stable counting sort by group.
  std::vector<std::size_t> next(group_of.size() + 1, 0);
  // Counts are stored one place up, so the running sum leaves in next[g] the first slot of group
  // g: for a, b, a, c the counts 0, 2, 1, 1 become 0, 2, 3, 4.
  for (auto g : group) ++next[g + 1];
  for (std::size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) order[next[group[i]]++] = i;
  return order;
}

// Compares exactly, so the name must already be in lower case.
bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (h == name) return true;
  return false;
}

// False only for a part that is just "secure" in any case, with spaces around it allowed;
// "Secure=1" is kept.
bool keep_cookie_attribute(std::string_view part) {
  auto t = trim(part);
  static constexpr std::string_view kSecure = "secure";
  if (t.size() != kSecure.size()) return true;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (lower(t[i]) != kSecure[i]) return true;
  return false;
}

// "id=1; Secure; Path=/" becomes "id=1; Path=/". Kept parts are copied with their own spaces, so
// only the semicolons are put back.
std::string rewrite_set_cookie(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    auto semi = value.find(';', start);
    auto part =
        value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (keep_cookie_attribute(part)) {
      if (!first) out.push_back(';');
      out.append(part);
      first = false;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// Allows tab and printable ASCII. Line breaks, NUL and bytes from 0x7f up fail; an empty value
// passes.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

std::string_view target_path_and_query(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: skip the scheme and the authority.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return "/";
    auto path = target.find_first_of("/?", scheme + 3);
    if (path == std::string_view::npos) return "/";
    target = target.substr(path);
    if (target.starts_with('?')) return target;  // "?q" with an empty path
  }
  return target.empty() ? std::string_view("/") : target;
}

UpstreamRequest build_upstream_request(std::string_view service_origin,
                                       const boost::beast::http::request_header<>& request,
                                       std::optional<std::uint64_t> body_length, bool chunked) {
  UpstreamRequest up;
  auto pq = target_path_and_query(request.target());
  up.url.reserve(service_origin.size() + pq.size() + 1);
  up.url.append(service_origin);
  // For "?q" the slash is added here, giving "/?q" after the origin. The target is then cut from
  // the finished url, so the two agree.
  if (pq.starts_with('?')) up.url.push_back('/');
  up.url.append(pq);
  up.target = up.url.substr(service_origin.size());
  up.method = std::string(request.method_string());
  up.headers.reserve(std::distance(request.begin(), request.end()) + 2);
  for_each_header_grouped(request, [&](std::string_view name, std::string_view value) {
    // "expect" was answered here: the page's body comes from this server, not the service.
    if (is_hop_by_hop(name) || name == "content-length" || name == "host" || name == "origin" ||
        name == "referer" || name == "expect")
      return;
    up.headers.emplace_back(name, value);
  });
  // The page's own origin and referer were dropped above, so the service gets just these.
  up.headers.emplace_back("origin", service_origin);
  up.headers.emplace_back("referer", std::string(service_origin) + "/");
  bool no_body = up.method == "GET" || up.method == "HEAD";
  // A chunked body counts as present with no length; a body on GET or HEAD is not passed on.
  if (!no_body && (body_length || chunked)) {
    up.body.present = true;
    up.body.length = body_length;
  }
  return up;
}

HeaderList relay_response_headers(const HeaderList& upstream) {
  // Group repeated names at their first appearance, as the page side does.
  std::vector<std::string_view> names;
  names.reserve(upstream.size());
  for (const auto& h : upstream) names.push_back(h.first);
  HeaderList out;
  out.reserve(upstream.size() + 2);
  for (auto i : grouped_order(names)) {
    const auto& [name, value] = upstream[i];
    // The service's own "nosniff" is the one added below; its own policy stays beside ours,
    // and a browser applies both.
    if (is_hop_by_hop(name) || name == "x-content-type-options") continue;
    if (name == "set-cookie") {
      if (!is_header_text(value)) continue;
      auto rewritten = rewrite_set_cookie(value);
      if (!is_header_text(rewritten)) continue;
      out.emplace_back(name, std::move(rewritten));
    } else {
      out.emplace_back(name, value);
    }
  }
  add_forwarded_guards(out);
  return out;
}

void add_forwarded_guards(HeaderList& headers) {
  headers.emplace_back("content-security-policy", "sandbox");
  headers.emplace_back("x-content-type-options", "nosniff");
}

}  // namespace orvo_desktop::server
