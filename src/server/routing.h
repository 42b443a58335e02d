#pragma once
// Which requests go to the service and which are answered from the web bundle.
#include <string_view>

namespace orvo_desktop::server {

enum class Route { forward, asset_get, asset_head, not_allowed };

// The path of a request target as received: no decoding, no normalisation, query left out;
// an empty path is "/".
std::string_view request_path(std::string_view target);

// The routing rule: the API paths go to the service whatever the method; GET and HEAD of
// anything else are asset requests; other methods are refused.
Route route_request(std::string_view method, std::string_view path);

}  // namespace orvo_desktop::server
