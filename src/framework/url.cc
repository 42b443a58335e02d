/*
 * Splits URLs by hand and builds two answers: the origin as text, and whether a navigation changes
 * the fragment alone. serialize_origin leaves it to split_url to refuse malformed input, so a URL
 * that cannot be split ends up as "null" and not as a guessed origin. The functions share no
 * state.
 */
#include "framework/url.h"

#include <algorithm>
#include <cctype>

namespace orvo_desktop::framework {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty result also tells serialize_origin that the scheme has no origin of its own, so adding
// a scheme here changes which URLs get one.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  parts.path_and_rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last @ counts: user:pw@localhost:3018 becomes localhost:3018.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first, since the last colon inside [::1] would otherwise be taken for the
  // port separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char ch : host)
    if (ch == ' ' || ch == '%' || ch == '<' || ch == '>' || ch == '^' || ch == '|')
      return std::nullopt;
  parts.host = lower(host);
  if (!port.empty()) {
    // Five digits at most keep the sum well inside int; 99999 passes this check and is refused by
    // the range check below.
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
      value = value * 10 + (ch - '0');
    }
    if (value > 65535) return std::nullopt;
    parts.port = value;
  }
  return parts;
}

std::string serialize_origin(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
    trimmed.remove_prefix(1);
  if (trimmed.size() > 5 && lower(trimmed.substr(0, 5)) == "blob:") {
    // The inner URL gives the origin only when it is http or https itself, so there is
    // nothing to follow further down: a blob: inside a blob: is "null" without looking.
    const std::string_view inner = trimmed.substr(5);
    const auto parts = split_url(inner);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return "null";
    url = inner;
  }
  auto parts = split_url(url);
  if (!parts) return "null";
  const auto def = default_port(parts->scheme);
  if (!def) return "null";  // only special schemes other than file have tuple origins
  std::string out = parts->scheme + "://" + parts->host;
  if (parts->port && *parts->port != *def) out += ":" + std::to_string(*parts->port);
  return out;
}

bool same_document_navigation(std::string_view from, std::string_view to) {
  const auto hash = to.find('#');
  if (hash == std::string_view::npos) return false;
  // Without a # in from, find gives npos and substr keeps the whole string. The comparison is byte
  // for byte, with no case folding.
  return from.substr(0, from.find('#')) == to.substr(0, hash);
}

}  // namespace orvo_desktop::framework
