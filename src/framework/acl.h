#pragma once
// Which window may call which command from which page: the grant table the framework checks
// before any command reaches the application.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_desktop::framework {

// The framework's own app-content origin. Nothing is ever served there (the manifest keeps
// an empty asset source), but grants may still name it.
inline constexpr std::string_view kAppContentOrigin = "orvo-app://localhost";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct GrantOrigin {
  enum class Kind { AppContent, UrlPattern } kind;
  // For UrlPattern: "scheme://host[:port]/*"; a path pattern other than "/*" is not used.
  std::string pattern;
};

struct CommandGrant {
  std::string command;
  std::vector<std::string> window_labels;
  std::vector<std::string> webview_labels;
  GrantOrigin origin;
};

class AccessTable {
 public:
  AccessTable() = default;
  AccessTable(std::vector<Permission> catalog, std::vector<CommandGrant> grants);

  bool allowed(std::string_view command, std::string_view window_label,
               std::string_view page_url) const;
  const std::vector<Permission>& catalog() const { return catalog_; }
  std::size_t grant_count() const;

  static std::string refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
  }

 private:
  std::vector<Permission> catalog_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

bool url_matches_pattern(std::string_view pattern, std::string_view url);

}  // namespace orvo_desktop::framework
