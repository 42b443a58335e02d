/*
 * Builds one small access table and puts a list of calls to it, each with a command, a window
 * label and a page address. The rows change one of these at a time around a call that is granted,
 * so a failing row points at the part that was matched wrongly. The wording of a refusal is pinned
 * apart from the table.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

namespace orvo_desktop::framework {
namespace {

AccessTable two_grant_table() {
  // Makes two grants for a command that differ only in their origin, application content or a URL
  // pattern, and share the same labels.
  auto grants = [](std::string cmd, std::vector<std::string> labels) {
    return std::vector<CommandGrant>{
        {cmd, labels, {}, {GrantOrigin::Kind::AppContent, ""}},
        {cmd, labels, {}, {GrantOrigin::Kind::UrlPattern, "http://localhost:3018/*"}}};
  };
  std::vector<CommandGrant> all;
  for (auto& g : grants("settings", {"floating", "main"})) all.push_back(g);
  for (auto& g : grants("tray_state", {"tray"})) all.push_back(g);
  return AccessTable({}, all);
}

// Command, label and origin must all match. With settings from main, port 3018 over http passes,
// while port 3019, no port, https and the numeric loopback host are refused. Command names are
// case-sensitive, so Settings is refused.
TEST(AccessTable, AllowsOnlyTheGrantedWindowOnTheLocalOrigin) {
  const AccessTable t = two_grant_table();
  struct Case {
    const char* command;
    const char* label;
    const char* url;
    bool allowed;
  } cases[] = {
      {"settings", "main", "http://localhost:3018/library", true},
      {"settings", "floating", "http://localhost:3018/", true},
      {"settings", "tray", "http://localhost:3018/tray.html", false},
      {"settings", "other", "http://localhost:3018/", false},
      {"settings", "main", "http://127.0.0.1:3018/library", false},
      {"settings", "main", "https://localhost:3018/library", false},
      {"settings", "main", "http://localhost:3019/library", false},
      {"settings", "main", "http://localhost/library", false},
      {"settings", "main", "https://www.youtube.com/embed/x", false},
      {"settings", "main", "about:blank", false},
      {"tray_state", "tray", "http://localhost:3018/tray.html", true},
      {"tray_state", "main", "http://localhost:3018/tray.html", false},
      {"Settings", "main", "http://localhost:3018/", false},
      {"window_idle", "main", "http://localhost:3018/", false},
      {"plugin:opener|open_url", "main", "http://localhost:3018/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.allowed(c.command, c.label, c.url), c.allowed)
        << c.command << " from " << c.label << " at " << c.url;
}

TEST(AccessTable, RefusalNamesTheCommandAsCalled) {
  EXPECT_EQ(AccessTable::refusal("settings"), "Command settings not allowed by ACL");
}

}  // namespace
}  // namespace orvo_desktop::framework
