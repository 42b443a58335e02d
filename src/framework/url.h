#pragma once
// The small part of URL handling the framework and the gates need: origins.
#include <optional>
#include <string>
#include <string_view>

namespace orvo_desktop::framework {

struct UrlParts {
  std::string scheme;       // lower case, without ":"
  std::string host;         // lower case; IPv6 literals keep their brackets
  std::optional<int> port;  // as written; nullopt when absent
  std::string path_and_rest;
};

// Splits an absolute hierarchical URL ("scheme://host[:port]/..."); nullopt otherwise.
std::optional<UrlParts> split_url(std::string_view url);

// The ASCII serialisation of a URL's origin: "scheme://host[:port]" with the port only when
// it is not the scheme's default, or "null" for a URL without a tuple origin (about:,
// data:, file:, unknown schemes, unparsable text). A blob: URL has the origin of the URL
// inside it when that one is http or https, else "null" (a blob: inside a blob: included).
std::string serialize_origin(std::string_view url);

// A URL of a special scheme (http, https, ws, wss, ftp) written the way the web engine keeps
// it: tabs and newlines dropped, scheme and host in lower case, the default port left out,
// backslashes as slashes, dot segments resolved, and what the path, query and fragment may
// not hold as such percent-encoded (non-ASCII text as its UTF-8 bytes). Any other text comes
// back unchanged.
std::string normalize_url(std::string_view url);

// Whether loading `to` in a document at `from` stays in that document: `to` has a fragment
// and is `from` apart from the fragments, the rule browsers use for a fragment navigation.
// Both are compared as normalize_url writes them.
bool same_document_navigation(std::string_view from, std::string_view to);

}  // namespace orvo_desktop::framework
