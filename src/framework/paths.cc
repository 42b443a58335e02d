/*
 * Works out the per-user config and data directories and the program's own path, and reads,
 * replaces and restricts small files and directories. Path lookups draw on a HomeSources value, so
 * the same rules run on the process environment or on values a caller supplies. They only compose
 * paths; make_private_dir is what creates directories. The file helpers report failure in three
 * ways: write_file_replacing returns an errno, read_small_file an empty optional, and the
 * make_existing_ functions say nothing.
 */
#include "framework/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvo_desktop::framework {
namespace {

// A variable that is set but empty comes back as an empty string, not nullopt; is_absolute later
// rejects both alike.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into the local buffer, so the text has to be copied before returning.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool is_absolute(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/';
}

Result<std::filesystem::path> xdg_dir(const HomeSources& sources,
                                      const std::optional<std::string>& variable,
                                      const char* fallback) {
  // A relative or empty value counts as unset: "conf" with a home of /home/u gives /home/u/.config
  // for the config directory.
  if (is_absolute(variable)) return std::filesystem::path(*variable);
  auto home = home_dir(sources);
  if (!home) return fail(home.error());
  return home.value() / fallback;
}

}  // namespace

HomeSources process_home_sources() {
  // The database lookup is handed over as a function, not a result, so home_dir runs it only when
  // HOME is unusable.
  return HomeSources{env_value("XDG_CONFIG_HOME"), env_value("XDG_DATA_HOME"), env_value("HOME"),
                     user_database_home};
}

// $HOME first, as every desktop program does; the password database only when it is unset
// (or not absolute), so a session started without HOME still finds its directories.
Result<std::filesystem::path> home_dir(const HomeSources& sources) {
  if (is_absolute(sources.home)) return std::filesystem::path(*sources.home);
  if (sources.user_database_home) {
    if (auto entry = sources.user_database_home(); is_absolute(entry))
      return std::filesystem::path(*entry);
  }
  return fail("Could not find the home directory");
}

Result<std::filesystem::path> user_config_dir(const HomeSources& sources) {
  return xdg_dir(sources, sources.xdg_config_home, ".config");
}
Result<std::filesystem::path> user_config_dir() { return user_config_dir(process_home_sources()); }

Result<std::filesystem::path> user_data_dir(const HomeSources& sources) {
  return xdg_dir(sources, sources.xdg_data_home, ".local/share");
}
Result<std::filesystem::path> user_data_dir() { return user_data_dir(process_home_sources()); }

Result<std::filesystem::path> config_dir() {
  auto base = user_config_dir();
  if (!base) return base;
  return base.value() / kAppIdentifier;
}

Result<std::filesystem::path> data_dir(const HomeSources& sources) {
  auto base = user_data_dir(sources);
  if (!base) return base;
  return base.value() / kAppIdentifier;
}
Result<std::filesystem::path> data_dir() { return data_dir(process_home_sources()); }

std::string os_error_text(int error) { return std::generic_category().message(error); }

namespace {

// All of `text`, through short writes and interruptions; 0 or the errno of the failure.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // After a short write the next one starts where it stopped: if 4 of 10 bytes went out, 6 are
    // written from offset 4.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Owner's bits only, for an open file or directory of this user.
void narrow_to_owner(int fd, bool directory) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) return;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return;
  // Drops group and other bits and leaves the owner's as they are: 0755 becomes 0700, 0644 becomes
  // 0600. Working on the descriptor means the object checked above is the one changed.
  if ((info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 07700);
}

}  // namespace

int write_file_replacing(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  // The temporary file sits beside the target because rename cannot cross filesystems. Readers of
  // the path see either the old content or the complete new one.
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkostemp creates the file as 0600; fchmod then sets the exact mode, which the umask does not
  // reduce.
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (error == 0) error = write_all(fd, text);
  // Flushed before the rename, so the name is not switched to data that failed to reach storage.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed even after a failure, but the earliest error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap) {
  // Not blocking on open, so that a pipe left under the name cannot stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::string text;
  // One byte past the cap tells a larger file, whatever its size said when it was opened.
  std::string buffer(cap + 1, '\0');
  while (ok && text.size() <= cap) {
    // Asks for no more than is left up to cap + 1, so the buffer is never overrun. With a cap of
    // 10, an 11-byte file fills text to 11 and is refused, while a 10-byte file ends on a read of
    // 0 and is returned.
    const ssize_t n = ::read(fd, buffer.data(), cap + 1 - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || text.size() > cap) return std::nullopt;
  return text;
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    // An existing name is accepted here even if it is not a directory; the checks after the loop
    // catch that for the last component. Parents that already exist keep their modes, as only dir
    // itself is narrowed.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  make_existing_dir_private(dir);
  return {};
}

void make_existing_dir_private(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  narrow_to_owner(fd, true);
  ::close(fd);
}

void make_existing_file_private(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link's target keeps its mode.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  narrow_to_owner(fd, false);
  ::close(fd);
}

const Result<std::filesystem::path>& executable_path() {
  // Resolved on the first call and kept for the life of the process, a failure included, so the
  // returned reference stays valid.
  static const Result<std::filesystem::path> resolved = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Could not find the path of this program: " + ec.message());
    return path;
  }();
  return resolved;
}

}  // namespace orvo_desktop::framework
