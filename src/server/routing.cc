#include "server/routing.h"

#include "build_settings.h"
#include "server/forwarding.h"

namespace orvo_desktop::server {

std::string_view request_path(std::string_view target) {
  auto pq = target_path_and_query(target);
  auto q = pq.find('?');
  auto path = q == std::string_view::npos ? pq : pq.substr(0, q);
  return path.empty() ? std::string_view("/") : path;
}

Route route_request(std::string_view method, std::string_view path) {
  if (build::is_service_path(path)) return Route::forward;
  if (method == "GET") return Route::asset_get;
  if (method == "HEAD") return Route::asset_head;
  return Route::not_allowed;
}

}  // namespace orvo_desktop::server
