/*
 * Parses URL text into normalised parts and decides from them what a player window may load and
 * what goes to the desktop's handler. parse_url cuts off the scheme, then fragment and query, then
 * the authority, and joins the encoded pieces again as href. Apart from the literal about:blank,
 * the decisions compare the parsed origin, scheme, host and path. The gated commands run their
 * origin gate before they parse or open anything. No state is kept between calls; failures come
 * back as empty optionals or failed results.
 */
#include "main/policy.h"

#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "build_settings.h"
#include "framework/descriptors.h"

namespace orvo_desktop {
namespace {

constexpr std::string_view kTrustedOrigin = build::kTrustedOrigin;

// Lower case, without a leading dot. Subdomains of each match as well.
constexpr std::array<std::string_view, 11> kEmbedHosts = {
    "youtube.com",    "youtube-nocookie.com", "youtu.be",        "googlevideo.com",
    "google.com",     "gstatic.com",          "doubleclick.net", "googlesyndication.com",
    "soundcloud.com", "sndcdn.com",           "hcaptcha.com",
};

// Expects a lower-case scheme. Having a value also marks the schemes for which parse_url builds a
// scheme-host-port origin.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For special schemes parse_url treats a backslash as a slash and resolves dot segments. "file" is
// named apart because it has no default port, which also leaves it with the origin "null".
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The unsigned cast matters: a negative char passed to tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already present survives: "%20" stays "%20" and does
// not turn into "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return in(" \"<>`");
    case EncodeSet::Query:
      return in(" \"#<>");
    case EncodeSet::SpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::Path:
      return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      // Delimiters are escaped here so that a name or password cannot be read as another part of
      // href: the user "a@b" becomes "a%40b".
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Works byte by byte, so the UTF-8 pair C3 A9 comes out as "%C3%A9". Without the unsigned cast
    // such bytes could give negative indexes into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound guarantees two characters after '%' before they are read. "%41" gives 4 * 16 + 1 =
    // 65, "A"; "%4" and "%zz" are copied as they stand. Decoding is a single pass, so "%2541"
    // gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An opaque host is never decoded, so its '%' signs may stay; in a decoded domain a remaining '%'
// is refused.
bool forbidden_host_char(unsigned char c, bool opaque) {
  if (c <= 0x20 || c == 0x7F) return true;
  if (!opaque && c == '%') return true;
  return std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// A domain of a special URL: percent-decoded, mapped to ASCII, lower case.
std::optional<std::string> parse_domain(std::string_view raw) {
  // Decoding comes before the character check, so an escaped delimiter is caught: "a%2Fb.com"
  // becomes "a/b.com" and is refused.
  std::string host = percent_decode(raw);
  if (host.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    // Decoded escapes can produce any bytes, "%FF" for instance, while the GLib conversion needs
    // valid UTF-8.
    if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)) {
      return std::nullopt;
    }
    std::unique_ptr<gchar, decltype(&g_free)> mapped(g_hostname_to_ascii(host.c_str()), g_free);
    if (!mapped) return std::nullopt;
    host = mapped.get();
  }
  // Lower case lets hosts and origins be compared as plain text. The check that follows sees the
  // mapped name, so a delimiter produced by the mapping is refused too.
  host = ascii_lower(host);
  for (unsigned char c : host)
    if (forbidden_host_char(c, false)) return std::nullopt;
  return host;
}

// The caller has already seen the opening bracket. Both brackets stay in the result, which lets a
// port follow it directly in href and origin.
std::optional<std::string> parse_ipv6(std::string_view raw) {
  // "[...]" with hexadecimal digits, colons and dots inside; kept as written, lower case.
  if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
  for (char c : raw.substr(1, raw.size() - 2))
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  return ascii_lower(raw);
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Escaped dots count as dots, so "/a/%2E%2e/b" resolves to "/b" and the climb does not survive in
// the path that allow_navigation tests.
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL with "." and ".." segments resolved.
std::string normalise_path(std::string_view raw) {
  // "/a/./b/../c" collects a and b, drops b again and ends as "/a/c". A ".." with nothing left to
  // drop is ignored, so "/../x" gives "/x".
  std::vector<std::string> segments;
  std::string_view rest = raw;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind to keep the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, seg, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Plain text comparison works because parse_url lower-cases the domain and drops the default port;
// the constant has to be in that same form. A blob: URL carries the origin of the URL inside it,
// so it can match as well.
bool same_tuple_origin(const ParsedUrl& u) { return u.origin == kTrustedOrigin; }

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line ends removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken below point into this string, so it must stay unchanged until href is
  // complete.
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query come off the end first.
  std::optional<std::string_view> fragment, query;
  // The fragment goes first because it may contain a '?': in "a#b?c" the fragment is "b?c" and
  // there is no query.
  if (const auto hash = rest.find('#'); hash != rest.npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != rest.npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string authority_text;  // "//userinfo@host:port" once serialised
  std::string port;            // ":port" when not the scheme's default
  std::string path;
  const bool has_authority =
      special ? url.scheme != "file" || rest.substr(0, 2) == "//" : rest.substr(0, 2) == "//";
  if (has_authority) {
    if (special && url.scheme != "file") {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    const auto end = rest.find_first_of(special ? "/\\" : "/");
    std::string_view authority = rest.substr(0, end);
    std::string_view path_raw = end == rest.npos ? std::string_view() : rest.substr(end);

    std::string userinfo;
    if (const auto at = authority.rfind('@'); at != authority.npos) {
      const std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto sep = info.find(':');
      std::string user, pass;
      append_encoded(user, info.substr(0, sep), EncodeSet::Userinfo);
      if (sep != info.npos) append_encoded(pass, info.substr(sep + 1), EncodeSet::Userinfo);
      // When both user and password are empty the '@' is dropped as well.
      if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_raw = authority;
    std::string_view port_raw;
    bool has_port = false;
    // Colons inside brackets belong to the address: "[::1]" has no port, while in "[::1]:8080" the
    // last colon follows the bracket and starts one.
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    if (port_colon != authority.npos && (bracket == authority.npos || port_colon > bracket)) {
      host_raw = authority.substr(0, port_colon);
      port_raw = authority.substr(port_colon + 1);
      has_port = true;
    }
    std::optional<std::string> host;
    if (!host_raw.empty() && host_raw.front() == '[') {
      host = parse_ipv6(host_raw);
    } else if (special) {
      // Only file may have an empty host here; for the other special schemes parse_domain refuses
      // it.
      if (host_raw.empty() && url.scheme == "file") {
        host = std::string();
      } else {
        host = parse_domain(host_raw);
      }
    } else {
      std::string opaque;
      for (unsigned char c : host_raw)
        if (forbidden_host_char(c, true)) return std::nullopt;
      append_encoded(opaque, host_raw, EncodeSet::C0);
      host = opaque;
      if (host->empty() && (has_port || !userinfo.empty())) return std::nullopt;
    }
    if (!host) return std::nullopt;
    if (has_port && !port_raw.empty()) {
      long value = 0;
      for (char c : port_raw) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps the value at 655359 or less, so a long run of digits
        // cannot overflow.
        if (value > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<int>(value)) port = ":" + std::to_string(value);
    }
    url.host = *host;
    authority_text = "//" + userinfo + *host + port;
    if (special) {
      // Backslashes are turned before the segments are split; otherwise "\..\" would pass as
      // ordinary text.
      std::string slashed(path_raw);
      for (char& c : slashed)
        if (c == '\\') c = '/';
      path = normalise_path(slashed);
    } else {
      append_encoded(path, path_raw, EncodeSet::Path);
    }
  } else if (special) {
    // file: without authority
    std::string slashed(rest);
    for (char& c : slashed)
      if (c == '\\') c = '/';
    path = normalise_path(slashed);
    authority_text = "//";
    url.host = std::string();
  } else {
    // Opaque paths such as a mail address get the lightest escaping, and host stays unset.
    append_encoded(path, rest, EncodeSet::C0);
  }

  url.href = url.scheme + ":" + authority_text + path;
  url.path = path;
  if (query) {
    url.href += '?';
    append_encoded(url.href, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (fragment) {
    url.href += '#';
    append_encoded(url.href, *fragment, EncodeSet::Fragment);
  }

  if (default_port(url.scheme)) {
    // The host is set at this point, since each scheme with a default port took the authority
    // branch. User and password are left out of the origin.
    url.origin = url.scheme + "://" + *url.host + port;
  } else if (url.scheme == "blob") {
    // Only an http or https URL inside gives the origin; any other scheme, blob: included,
    // gives "null" without being parsed, so deep nesting costs one level.
    const auto colon = path.find(':');
    const std::string inner_scheme =
        colon == std::string::npos ? std::string() : ascii_lower(path.substr(0, colon));
    const auto inner = inner_scheme == "http" || inner_scheme == "https"
                           ? parse_url(path)
                           : std::optional<ParsedUrl>();
    url.origin = inner ? inner->origin : "null";
  } else {
    url.origin = "null";
  }
  return url;
}

bool is_allowed_embed_host(std::string_view host) {
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(host.data(), static_cast<gssize>(host.size())), g_free);
  // The view points into the lowered copy, which therefore has to live until the loop is done.
  const std::string_view h = lowered ? std::string_view(lowered.get()) : host;
  for (std::string_view entry : kEmbedHosts) {
    if (h == entry) return true;
    // The dot in front is required: "ads.google.com" matches through index 14 - 10 - 1 = 3, while
    // "notgoogle.com" does not. The size test keeps that index from wrapping below zero.
    if (h.size() > entry.size() && h.substr(h.size() - entry.size()) == entry &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool allow_navigation(const SystemOpener& opener, std::string_view url, bool user_gesture) {
  const auto parsed = parse_url(url);
  // The answer for the trusted origin is final, so a refused service path never reaches the
  // opener, even with a gesture. A blob: URL skips the path test because its path is the whole
  // inner URL.
  if (parsed && same_tuple_origin(*parsed))
    return parsed->scheme == "blob" || !build::is_service_path(parsed->path);
  // about:blank parses with the origin "null" and would be refused below without this test.
  if (url == "about:blank") return true;
  if (!parsed) return false;
  if (parsed->scheme == "https" && parsed->host && !parsed->host->empty() &&
      is_allowed_embed_host(*parsed->host)) {
    return true;
  }
  // Only a navigation the user asked for reaches the browser; an ad or tracker frame that
  // navigates on its own is stopped without a trace.
  if (user_gesture && (parsed->scheme == "http" || parsed->scheme == "https"))
    (void)opener(std::string(url));
  return false;
}

// Text that does not parse or has another scheme is dropped silently, as is a failure of the
// opener.
void handle_new_window(const SystemOpener& opener, std::string_view url) {
  const auto parsed = parse_url(url);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) {
    (void)opener(std::string(url));
  }
}

framework::CommandResult open_external(const OriginGate& check_origin, const SystemOpener& opener,
                                       std::string_view url) {
  if (auto gate = check_origin(); !gate) return framework::fail(gate.error());
  const auto parsed = parse_url(url);
  if (!parsed) return framework::fail("Invalid URL");
  // A list of permitted schemes keeps file: and application-specific schemes from reaching the
  // desktop's handlers.
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") {
    return framework::fail("Only web and mail links can be opened");
  }
  if (same_tuple_origin(*parsed)) return framework::fail("Orvo links open in Orvo");
  // The opener gets the normalised text that the tests above were made on.
  if (auto opened = opener(parsed->href); !opened) return framework::fail(opened.error());
  return framework::Json(nullptr);
}

framework::Result<void> open_https_link(const OriginGate& check_origin, const SystemOpener& opener,
                                        std::string_view url) {
  if (auto gate = check_origin(); !gate) return gate;
  const auto parsed = parse_url(url);
  if (!parsed) return framework::fail("Invalid URL");
  if (parsed->scheme != "https") return framework::fail("Only HTTPS links can be opened");
  // The opener's failure goes back to the caller here, unlike in allow_navigation.
  return opener(std::string(url));
}

framework::CommandResult accessibility(const OriginGate& check_origin, const SystemOpener& opener) {
  if (auto gate = check_origin(); !gate) return framework::fail(gate.error());
  // The address is a constant, so there is nothing from the page to parse or test.
  if (auto opened = opener(std::string(kAccessibilitySettingsUrl)); !opened) {
    return framework::fail(opened.error());
  }
  return framework::Json(nullptr);
}

SystemOpener system_opener() {
  // The callable captures nothing, so it can be copied and kept for as long as needed.
  return [](std::string url) -> framework::Result<void> {
    // GLib requires the error pointer to start out null.
    GError* error = nullptr;
    // The browser started here must hold none of this process's connections.
    framework::mark_descriptors_close_on_exec();
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "The link could not be opened";
    if (error) g_error_free(error);
    return framework::fail(std::move(text));
  };
}

}  // namespace orvo_desktop
