#include "framework/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "framework/paths.h"

namespace orvo_desktop::framework {
namespace {

// Far larger than any entry this program writes.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  // Inside double quotes the Exec line needs a backslash before ", `, $ and \; a literal
  // percent sign is doubled because % starts a field code. Then the line as a whole is a
  // string value, where a backslash and the control characters take their own escapes (a
  // raw line break would end the key and start a new one).
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Autostart::Autostart(AutostartOptions options) : options_(std::move(options)) {}

Result<std::filesystem::path> Autostart::entry_path() const {
  std::filesystem::path directory = options_.directory;
  if (directory.empty()) {
    auto config = user_config_dir();
    if (!config) return fail("Could not find the autostart folder: " + config.error());
    directory = config.value() / "autostart";
  }
  return directory / (options_.name + ".desktop");
}

std::string Autostart::entry_text(const std::filesystem::path& executable) const {
  std::string exec = quote_exec_argument(executable.string());
  for (const auto& arg : options_.args) exec += " " + quote_exec_argument(arg);
  std::string name;
  for (char c : options_.name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         name +
         "\n"
         "Comment=" +
         name +
         " startup script\n"
         "Exec=" +
         exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

Result<std::filesystem::path> Autostart::executable() const {
  if (!options_.executable.empty()) return options_.executable;
  return executable_path();
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // Only the entry this program writes counts: a regular file of this user (a symbolic link
  // is not followed) holding exactly the text enable() gives it. Another program's file
  // under the same name, or one edited to turn it off, does not start this program.
  struct stat info {};
  if (::lstat(path.value().c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("Could not read the autostart entry: " + os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  auto exe = executable();
  if (!exe) return fail(exe.error());
  auto text = read_small_file(path.value(), kMaxEntryBytes);
  return text && *text == entry_text(exe.value());
}

Result<void> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto exe = executable();
  if (!exe) return fail(exe.error());
  std::error_code ec;
  std::filesystem::create_directories(path.value().parent_path(), ec);
  if (ec) return fail("Could not create the autostart folder: " + ec.message());
  // The whole text reaches the disk or the entry is left as it was.
  if (int error = write_file_replacing(path.value(), entry_text(exe.value()), 0644); error != 0)
    return fail("Could not write the autostart entry: " + os_error_text(error));
  return {};
}

Result<void> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (::unlink(path.value().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail("Could not remove the autostart entry: " + os_error_text(errno));
  }
  return {};
}

}  // namespace orvo_desktop::framework
