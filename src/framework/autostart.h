#pragma once
// Start at login: the desktop session's autostart entry for this program. The entry is a
// desktop-entry file in the user's autostart folder whose Exec line starts this executable
// with fixed arguments.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace orvo_desktop::framework {

struct AutostartOptions {
  std::string name = "Orvo";      // the entry's Name and its file name (name + ".desktop")
  std::vector<std::string> args;  // arguments after the executable
  // Empty: the user's autostart folder ($XDG_CONFIG_HOME or ~/.config, then "autostart").
  std::filesystem::path directory;
  // Empty: this program, as resolved at start-up (executable_path()).
  std::filesystem::path executable;
};

class Autostart {
 public:
  explicit Autostart(AutostartOptions options);

  // Whether our entry is there: a regular file of this user, not a symbolic link, holding
  // exactly entry_text(executable). A failure when that cannot be told.
  Result<bool> is_enabled() const;
  // Writes the entry (creating the folder); writing it again replaces it whole.
  Result<void> enable() const;
  // Removes the entry; an entry that is already gone is success.
  Result<void> disable() const;

  Result<std::filesystem::path> entry_path() const;
  // The entry's text for the executable given.
  std::string entry_text(const std::filesystem::path& executable) const;

 private:
  Result<std::filesystem::path> executable() const;
  AutostartOptions options_;
};

// One argument quoted for an Exec line, escaped as a string value of a desktop-entry file.
std::string quote_exec_argument(std::string_view argument);

}  // namespace orvo_desktop::framework
