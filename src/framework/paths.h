#pragma once
// The per-user directories of the application: XDG configuration and data directories, and
// the application's own folders inside them, named by its identifier.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace orvo_desktop::framework {

inline constexpr std::string_view kAppIdentifier = "app.orvo.desktop";

// What the per-user directories are found from. Every input is optional so that the rules
// can be exercised without touching the process environment.
struct HomeSources {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  // The current user's home directory from the user database, asked only when needed.
  std::function<std::optional<std::string>()> user_database_home;
};

// The process's own: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $HOME and the password database.
HomeSources process_home_sources();

// The home directory: $HOME when it is an absolute path, else the user database's entry
// when that is one. A relative value is never used: the directories found from it would
// depend on the working directory, so two processes of the same user could disagree.
Result<std::filesystem::path> home_dir(const HomeSources& sources);

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
Result<std::filesystem::path> user_config_dir(const HomeSources& sources);
Result<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
Result<std::filesystem::path> user_data_dir(const HomeSources& sources);
Result<std::filesystem::path> user_data_dir();

// The system's text for an errno value.
std::string os_error_text(int error);
// Puts `text` at `path` whole or not at all: written to a new file beside it, flushed to the
// disk, given `mode` and renamed over the old name. A symbolic link, pipe or anything else at
// the name is replaced, never written through. Gives 0, or the errno of the first failure;
// on failure the old file is as it was and no temporary file is left.
int write_file_replacing(const std::filesystem::path& path, std::string_view text, mode_t mode);

// The text of a regular file of at most `cap` bytes. None for anything else: missing,
// unreadable, larger, a symbolic link (not followed), or not a regular file (a pipe is
// neither waited on nor read).
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap);

// Creates `dir` and every missing directory above it with mode 0700, then makes `dir`
// private (see make_existing_dir_private). Fails with the system's text.
Result<void> make_private_dir(const std::filesystem::path& dir);
// Takes the group's and others' permission bits off `dir` when it is a directory of this
// user: folders made by an earlier version, or under a wider file-creation mask, stop being
// readable by other users. Anything else is left as it is.
void make_existing_dir_private(const std::filesystem::path& dir);
// The same for a regular file of this user; a symbolic link is not followed.
void make_existing_file_private(const std::filesystem::path& file);

// The path of this program, read once from the kernel at the first call, which main makes
// before anything else: a rebuild or an upgrade that replaces the file later leaves the
// kernel's name of the running program marked as deleted, while this path names the file
// that starts it next time.
const Result<std::filesystem::path>& executable_path();

// The application's configuration directory: user_config_dir()/app.orvo.desktop.
Result<std::filesystem::path> config_dir();
// The application's data directory: user_data_dir()/app.orvo.desktop.
Result<std::filesystem::path> data_dir(const HomeSources& sources);
Result<std::filesystem::path> data_dir();

}  // namespace orvo_desktop::framework
