#pragma once
// Answers for the embedded web bundle: entry-page fallback, content types, caching.
#include <span>
#include <string_view>

#include "manifest/asset_source.h"
#include "server/http_types.h"

namespace orvo_desktop::server {

// Status, headers and a body that points into the bundle's read-only bytes (never copied).
struct AssetResponse {
  unsigned status = 200;
  HeaderList headers;
  std::span<const char> body;
};

inline constexpr std::string_view kEntryPage = "/index.html";

// `path` is the request path exactly as received, without its query.
AssetResponse serve_asset(const manifest::AssetSource& assets, std::string_view path, bool head);

// The content type for a key's extension (the text after its last "."), compared exactly.
std::string_view content_type_for(std::string_view key);

// The cache rule for a request path; `fallback` is true when the entry page stands in for it.
std::string_view cache_control_for(std::string_view path, bool fallback);

}  // namespace orvo_desktop::server
