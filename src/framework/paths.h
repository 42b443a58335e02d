#pragma once
// The per-user directories of the application: XDG configuration and data directories, and
// the application's own folders inside them, named by its identifier.
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace orvo_desktop::framework {

inline constexpr std::string_view kAppIdentifier = "app.orvo.desktop";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
Result<std::filesystem::path> user_data_dir();

// The system's text for an errno value.
std::string os_error_text(int error);
// Writes all of `text` to `fd`, retrying short writes and interruptions, then closes it.
// Gives 0, or the errno of the first failure.
int write_all_and_close(int fd, std::string_view text);

// The application's configuration directory: user_config_dir()/app.orvo.desktop.
Result<std::filesystem::path> config_dir();
// The application's data directory: user_data_dir()/app.orvo.desktop.
Result<std::filesystem::path> data_dir();

}  // namespace orvo_desktop::framework
