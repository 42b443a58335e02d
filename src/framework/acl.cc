/*
 * Decides whether a window's page may call a command. The constructor groups grants by command,
 * and allowed() then looks for one grant that matches both the window label and the page's origin.
 * Without such a grant the answer is no.
 */
#include "framework/acl.h"

#include <algorithm>

#include "framework/url.h"

namespace orvo_desktop::framework {

AccessTable::AccessTable(std::vector<Permission> catalog, std::vector<CommandGrant> grants)
    : catalog_(std::move(catalog)) {
  for (auto& g : grants) {
    // The key is copied first because the grant, its command included, is moved on the next line.
    auto key = g.command;
    grants_[key].push_back(std::move(g));
  }
}

std::size_t AccessTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [_, list] : grants_) n += list.size();
  return n;
}

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
  // Patterns here are an origin followed by "/*": any path, query or fragment on exactly
  // that scheme, host and port.
  if (pattern.size() < 2 || pattern.substr(pattern.size() - 2) != "/*") return false;
  const std::string_view origin = pattern.substr(0, pattern.size() - 2);
  const auto parts = split_url(url);
  if (!parts) return false;
  // The slash turns the origin back into a URL for the same parser. Comparing whole parts keeps
  // port 30180 from matching a pattern for 3018, as a text prefix would.
  const auto want = split_url(std::string(origin) + "/");
  if (!want) return false;
  return parts->scheme == want->scheme && parts->host == want->host && parts->port == want->port;
}

bool AccessTable::allowed(std::string_view command, std::string_view window_label,
                          std::string_view page_url) const {
  const auto it = grants_.find(command);
  if (it == grants_.end()) return false;
  for (const auto& g : it->second) {
    if (std::find(g.window_labels.begin(), g.window_labels.end(), window_label) ==
        g.window_labels.end())
      continue;
    const bool origin_ok = g.origin.kind == GrantOrigin::Kind::AppContent
                               ? serialize_origin(page_url) == kAppContentOrigin
                               : url_matches_pattern(g.origin.pattern, page_url);
    if (origin_ok) return true;
  }
  return false;
}

}  // namespace orvo_desktop::framework
