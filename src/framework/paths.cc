#include "framework/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvo_desktop::framework {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return {};
  return value;
}

// $HOME first, as every desktop program does; the password database only when it is unset,
// so a session started without HOME still finds its directories.
Result<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("Could not find the home directory");
}

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (auto dir = absolute_env(variable); !dir.empty()) return dir;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return home.value() / fallback;
}

}  // namespace

Result<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> config_dir() {
  auto base = user_config_dir();
  if (!base) return base;
  return base.value() / kAppIdentifier;
}

Result<std::filesystem::path> data_dir() {
  auto base = user_data_dir();
  if (!base) return base;
  return base.value() / kAppIdentifier;
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

int write_all_and_close(int fd, std::string_view text) {
  int error = 0;
  std::size_t done = 0;
  while (error == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace orvo_desktop::framework
