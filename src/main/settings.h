#pragma once
// The user's settings: the record, its file desktop.json in the application's configuration
// directory, what start-up makes of it, and the two page commands that read and change it.
// Nothing here touches the toolkit; every effect on the desktop comes in through
// SettingsEffects.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace orvo_desktop {

namespace framework {
class Autostart;
class HotkeyService;
}  // namespace framework

struct Settings {
  bool default_player = false;      // "defaultPlayer": the media keys are taken
  bool open_at_login = false;       // "openAtLogin": the autostart entry exists
  bool media_keys_trusted = false;  // "mediaKeysTrusted": the media keys can be received
  bool tray_icon = true;            // "trayIcon": the tray icon is shown
  bool operator==(const Settings&) const = default;
};

// The managed state. update_settings holds the mutex for its whole run; anything else
// holds it only to read or set single fields.
struct SettingsState {
  std::mutex mutex;
  Settings settings;
};

inline constexpr std::string_view kSettingsFileName = "desktop.json";
// The file holds four booleans (about 80 bytes); a larger file is not one this program
// wrote, and is as unusable as a malformed one.
inline constexpr std::size_t kMaxSettingsFileBytes = 4096;

// The file form, which is also the reply form: one compact object with the four keys in
// the order defaultPlayer, openAtLogin, mediaKeysTrusted, trayIcon.
std::string settings_json_text(const Settings& settings);
// The same object as a JSON value, for command replies.
framework::Json settings_to_json(const Settings& settings);

// Reads the file form: an object whose four keys may each be missing (other keys are
// skipped whatever their values), or an array of up to four booleans in key order. Gives
// nothing for anything else: another JSON type, a value of a known key that is not a
// boolean, a known key given twice, five or more array elements, text after the value.
std::optional<Settings> parse_settings(std::string_view text);

// The file's settings, or the defaults when the file is missing, unreadable, not a regular
// file, larger than kMaxSettingsFileBytes or unusable.
Settings read_settings_file(const std::filesystem::path& file);

// What the settings do on the desktop. Each is called with the settings lock held and must
// not take it.
struct SettingsEffects {
  // The application's configuration directory, or the framework's failure text.
  std::function<framework::Result<std::filesystem::path>()> config_dir;
  // The login-item service: is enabled; enable (true) or disable (false).
  std::function<framework::Result<bool>()> open_at_login_enabled;
  std::function<framework::Result<void>(bool)> set_open_at_login;
  // register_media_keys on the application's global-hotkey service.
  std::function<bool(bool)> register_media_keys;
  // The tray's set_tray_enabled. Left empty while there is no tray: trayIcon then changes
  // the record and the file only.
  std::function<framework::Result<void>(bool)> set_tray_enabled;
};

// The usual wiring: the framework's configuration directory, the autostart entry, the
// media keys on the hotkey service, and the tray's switch (which may be empty). The
// services must outlive the effects.
SettingsEffects desktop_settings_effects(
    framework::Autostart& autostart, framework::HotkeyService& hotkeys,
    std::function<framework::Result<void>(bool)> set_tray_enabled);

// Start-up: the configuration directory (its failure ends start-up), the file's
// defaultPlayer and trayIcon, openAtLogin from the login-item service (false when the
// question fails) and mediaKeysTrusted from registering the media keys. Writes nothing.
// The caller registers the result as SettingsState and then shows the tray when trayIcon
// is on.
framework::Result<Settings> load_settings(const SettingsEffects& effects);

// The `settings` command body, run after the caller's origin check.
framework::CommandResult settings(SettingsState& state);

// The `update_settings` command body, run after the caller's origin check. patch may be
// any JSON value; only boolean "openAtLogin", "defaultPlayer" and "trayIcon" members of an
// object act, each also when it equals the current value. The whole record is written to
// desktop.json first, and only then do the effects run, in that order: a write that fails
// changes nothing, and an effect that fails undoes the effects before it and puts the
// previous file back. Either way the state, the file and the desktop keep the old values.
framework::CommandResult update_settings(SettingsState& state, const framework::Json& patch,
                                         const SettingsEffects& effects);

}  // namespace orvo_desktop
