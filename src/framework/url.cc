/*
 * Splits absolute URLs into scheme, host, port and remainder, and builds origins, normalized URLs
 * and a fragment-navigation test on top of that split. Both serialize_origin and normalize_url go
 * through split_url, then use default_port to drop redundant ports and to turn away schemes it
 * doesn't list. They differ on failure: the origin becomes the string "null", while normalization
 * hands the input back unchanged. same_document_navigation compares two normalized URLs. The
 * functions share no mutable state, so call order doesn't matter.
 */
#include "framework/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace orvo_desktop::framework {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7F would give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Doubles as the list of schemes that have an origin here: nullopt makes serialize_origin answer
// "null" and normalize_url leave its input alone.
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
  // Cutting at the last '@' keeps user and password out of the host, even when they contain an '@'
  // themselves.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6 hosts contain colons, so they are handled before the search for a port colon.
  // "[::1]:8080" gives host "[::1]" and port "8080"; the brackets stay so the host can be written
  // back as is.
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
    // Five digits at most keep value at or below 99999, so the loop can't overflow an int before
    // the range check.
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

namespace {

// '%' isn't in the sets passed as also, so existing escapes pass through and aren't encoded twice.
// Bytes outside ASCII are escaped one by one: UTF-8 C3 A9 becomes "%C3%A9".
void percent_encode(std::string& out, std::string_view part, std::string_view also) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string normalize_url(std::string_view url) {
  std::string text;
  for (char ch : url)
    if (ch != '\t' && ch != '\n' && ch != '\r') text += ch;
  auto parts = split_url(text);
  if (!parts) return std::string(url);
  const auto def = default_port(parts->scheme);
  if (!def) return std::string(url);
  std::string_view rest = parts->path_and_rest;
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment must come off before the query, because a '?' after '#' belongs to the fragment:
  // "/p#a?b" has no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  // The path's segments, with "." dropped and ".." taking the one before it away.
  std::string path(rest);
  // Runs after query and fragment are cut off, so their backslashes survive, and before splitting,
  // because the segments are views into path.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::vector<std::string_view> segments;
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    const auto slash = p.find('/');
    const std::string_view segment = p.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A trailing dot segment leaves an empty one behind to keep the final slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    p.remove_prefix(slash + 1);
  }
  std::string out = parts->scheme + "://";
  // What came before the host (user and password) is kept as written.
  const auto authority_start = text.find("//") + 2;
  const auto at =
      text.substr(authority_start, text.find_first_of("/?#\\", authority_start) - authority_start)
          .rfind('@');
  if (at != std::string::npos) out += text.substr(authority_start, at + 1);
  out += parts->host;
  if (parts->port && *parts->port != *def) out += ":" + std::to_string(*parts->port);
  if (segments.empty()) out += '/';
  for (const auto& segment : segments) {
    out += '/';
    percent_encode(out, segment, "\"#<>?`{}");
  }
  // The flag, not the text, decides, so a bare '?' with an empty query is kept.
  if (has_query) {
    out += '?';
    percent_encode(out, query, "\"#<>'");
  }
  if (has_fragment) {
    out += '#';
    percent_encode(out, fragment, "\"<>`");
  }
  return out;
}

bool same_document_navigation(std::string_view from, std::string_view to) {
  const std::string a = normalize_url(from), b = normalize_url(to);
  const auto hash = b.find('#');
  // A target without '#' is never a same-document navigation, even if both URLs are equal; an
  // empty fragment is enough to qualify. The fragment of from is ignored.
  if (hash == std::string::npos) return false;
  return std::string_view(a).substr(0, a.find('#')) == std::string_view(b).substr(0, hash);
}

}  // namespace orvo_desktop::framework
