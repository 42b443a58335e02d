/*
 * Turns a request path into a full answer from the bundle: status, headers and a view of the
 * stored bytes. A path whose last segment has no dot is served the entry page, so the looked-up
 * key can differ from the path. The content type then follows the key, while the cache rule
 * follows the path.
 */
#include "server/assets.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace orvo_desktop::server {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kContentTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
    {"", ""},
}};

// One pass: a ".." pair or a NUL anywhere makes the path unsafe.
bool unsafe_path(std::string_view path) {
  char prev = '\0';
  for (char c : path) {
    if (c == '\0' || (c == '.' && prev == '.')) return true;
    prev = c;
  }
  return false;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  // Skipping empty extensions keeps the blank last row from matching, so a key that ends in a dot
  // gets the generic type.
  for (const auto& [e, type] : kContentTypes)
    if (!e.empty() && e == ext) return type;
  return "application/octet-stream";
}

std::string_view cache_control_for(std::string_view path, bool fallback) {
  if (path.starts_with("/assets/")) return "public, max-age=31536000, immutable";
  // A route such as /room has no suffix to show that HTML is served, hence the flag.
  if (fallback) return "no-cache";
  if (path.ends_with(".json") || path.ends_with(".html")) return "no-cache";
  return "public, max-age=3600";
}

AssetResponse serve_asset(const manifest::AssetSource& assets, std::string_view path, bool head) {
  AssetResponse res;
  if (unsafe_path(path)) {
    res.status = 400;
    return res;
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/room/12" ends in "12" and gets the entry page; "/app.js" is looked up as it is and may end
  // in 404.
  bool fallback = last.find('.') == std::string_view::npos;
  std::string_view key = fallback ? kEntryPage : path;
  // Declared outside the branch because `key` may point into it until the headers are built.
  std::string rooted;
  if (!key.starts_with('/')) {
    rooted.reserve(key.size() + 1);
    rooted.push_back('/');
    rooted.append(key);
    key = rooted;
  }
  auto bytes = assets.lookup(key);
  if (!bytes) {
    res.status = 404;
    return res;
  }
  // The largest 64-bit size has 20 digits, so the conversion cannot run out of room.
  char len[24];
  auto [end, ec] = std::to_chars(len, len + sizeof len, bytes->size());
  (void)ec;
  res.headers.reserve(4);
  res.headers.emplace_back("content-type", content_type_for(key));
  res.headers.emplace_back("content-length", std::string(len, end));
  res.headers.emplace_back("cache-control", cache_control_for(path, fallback));
  res.headers.emplace_back("x-content-type-options", "nosniff");
  // A HEAD answer keeps the content-length of the full body but carries no bytes.
  if (!head)
    res.body = std::span<const char>(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return res;
}

}  // namespace orvo_desktop::server
