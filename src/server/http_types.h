#pragma once
// Header lists as the server and the forwarding hand them around: lower-case names, in order,
// a name repeated once per value.
#include <string>
#include <utility>
#include <vector>

namespace orvo_desktop::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace orvo_desktop::server
