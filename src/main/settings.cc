#include "main/settings.h"

#include <array>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/autostart.h"
#include "framework/hotkeys.h"
#include "framework/paths.h"
#include "main/media_keys.h"

namespace orvo_desktop {
namespace {

using framework::fail;
using framework::Json;
using framework::Result;

// A key's position here is also its index in field() and seen_ and its place in the array form, so
// adding or moving a key means changing those too.
constexpr std::array<std::string_view, 4> kKeys{"defaultPlayer", "openAtLogin", "mediaKeysTrusted",
                                                "trayIcon"};

// Returns a reference so that the reader can write through it. An index above 2 lands on
// tray_icon, so callers must keep it below kKeys.size().
bool& field(Settings& settings, std::size_t index) {
  switch (index) {
    case 0:
      return settings.default_player;
    case 1:
      return settings.open_at_login;
    case 2:
      return settings.media_keys_trusted;
    default:
      return settings.tray_icon;
  }
}

// Follows the file as a stream of events so that a known key given twice is seen (a
// document model keeps only one of them) and nothing of the skipped members is kept.
class SettingsReader final : public nlohmann::json_sax<Json> {
 public:
  Settings settings;

  // An empty optional stands for a value that is not a boolean; value() refuses it for a known key
  // and lets it pass under an unknown one.
  bool null() override { return value({}); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t) override { return value({}); }
  bool number_unsigned(number_unsigned_t) override { return value({}); }
  bool number_float(number_float_t, const string_t&) override { return value({}); }
  bool string(string_t&) override { return value({}); }
  bool binary(binary_t&) override { return value({}); }

  bool start_object(std::size_t) override { return open(Top::Object); }
  bool start_array(std::size_t) override { return open(Top::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // Without this reset, the value of an unknown key would go to the known key before it: in
    // {"trayIcon":false,"x":true} the true would turn the tray back on.
    key_ = -1;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (name == kKeys[i]) {
        if (seen_[i]) return false;
        seen_[i] = true;
        key_ = static_cast<int>(i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Top { None, Object, Array };

  // One value starts at the current depth; b holds it when it is a boolean.
  bool value(std::optional<bool> b) {
    if (depth_ == 0) return false;  // the file is not an object or an array
    if (depth_ > 1) return true;    // inside a skipped member
    if (top_ == Top::Object) {
      if (key_ < 0) return true;
      if (!b) return false;
      field(settings, static_cast<std::size_t>(key_)) = *b;
      return true;
    }
    // The count is tested first because field() would take index 4 as tray_icon. [true,false] sets
    // default_player and open_at_login and leaves the other two at their defaults.
    if (elements_ == kKeys.size() || !b) return false;
    field(settings, elements_++) = *b;
    return true;
  }

  bool open(Top kind) {
    // The outermost container only decides which form is read. A nested one counts as a
    // non-boolean value of its parent, so it ends the parse under a known key or as an array
    // element.
    if (depth_ == 0) {
      top_ = kind;
    } else if (!value({})) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  int key_ = -1;
  std::size_t elements_ = 0;
  std::array<bool, 4> seen_{};
};

}  // namespace

std::string settings_json_text(const Settings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // field() needs a record it may write to, hence the copy of the const argument.
  Settings copy = settings;
  for (std::size_t i = 0; i < kKeys.size(); ++i) object[std::string(kKeys[i])] = field(copy, i);
  return object.dump();
}

Json settings_to_json(const Settings& settings) {
  Json object = Json::object();
  Settings copy = settings;
  for (std::size_t i = 0; i < kKeys.size(); ++i) object[std::string(kKeys[i])] = field(copy, i);
  return object;
}

std::optional<Settings> parse_settings(std::string_view text) {
  // A byte-order mark is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  // The last argument asks for strict parsing, which refuses text after the value. A false from a
  // callback also ends here, and the fields filled so far are dropped with the reader.
  if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  return reader.settings;
}

Settings read_settings_file(const std::filesystem::path& file) {
  auto text = framework::read_small_file(file, kMaxSettingsFileBytes);
  if (!text) return {};
  return parse_settings(*text).value_or(Settings{});
}

SettingsEffects desktop_settings_effects(
    framework::Autostart& autostart, framework::HotkeyService& hotkeys,
    std::function<framework::Result<void>(bool)> set_tray_enabled) {
  SettingsEffects effects;
  effects.config_dir = [] { return framework::config_dir(); };
  effects.open_at_login_enabled = [&autostart] { return autostart.is_enabled(); };
  effects.set_open_at_login = [&autostart](bool on) {
    return on ? autostart.enable() : autostart.disable();
  };
  effects.register_media_keys = [&hotkeys](bool on) { return register_media_keys(hotkeys, on); };
  effects.set_tray_enabled = std::move(set_tray_enabled);
  return effects;
}

Result<Settings> load_settings(const SettingsEffects& effects) {
  auto dir = effects.config_dir();
  if (!dir) return fail(dir.error());
  Settings settings = read_settings_file(dir.value() / kSettingsFileName);
  auto at_login = effects.open_at_login_enabled();
  settings.open_at_login = at_login.ok() && at_login.value();
  settings.media_keys_trusted = effects.register_media_keys(settings.default_player);
  return settings;
}

framework::CommandResult settings(SettingsState& state) {
  std::lock_guard lock(state.mutex);
  state.settings.media_keys_trusted = true;
  return settings_to_json(state.settings);
}

framework::CommandResult update_settings(SettingsState& state, const Json& patch,
                                         const SettingsEffects& effects) {
  std::lock_guard lock(state.mutex);
  const Settings before = state.settings;
  auto member = [&patch](const char* name) -> std::optional<bool> {
    if (!patch.is_object()) return std::nullopt;
    auto it = patch.find(name);
    if (it == patch.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const auto login = member("openAtLogin");
  const auto player = member("defaultPlayer");
  const auto tray = member("trayIcon");
  Settings next = before;
  if (login) next.open_at_login = *login;
  if (player) next.default_player = *player;
  if (tray) next.tray_icon = *tray;

  // The file first: a folder that cannot be written (read-only, full) then changes nothing
  // on the desktop, and the answer, the file and the desktop keep agreeing.
  auto dir = effects.config_dir();
  if (!dir) return fail(dir.error());
  const auto file = dir.value() / kSettingsFileName;
  const std::optional<std::string> previous =
      framework::read_small_file(file, kMaxSettingsFileBytes);
  const bool existed =
      std::filesystem::symlink_status(file).type() != std::filesystem::file_type::not_found;
  auto write = [&](const std::string& text) -> Result<void> {
    if (auto made = framework::make_private_dir(dir.value()); !made) return fail(made.error());
    if (int error = framework::write_file_replacing(file, text, 0600); error != 0)
      return fail(framework::os_error_text(error));
    return {};
  };
  if (auto written = write(settings_json_text(next)); !written) return fail(written.error());

  // Then the desktop, in a fixed order. An effect that fails undoes the ones before it and
  // puts the previous file back, so everything stays at the old values.
  std::vector<std::function<void()>> applied;
  auto undo = [&](const std::string& why) -> framework::CommandResult {
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) (*it)();
    if (previous) {
      (void)write(*previous);
    } else if (existed) {
      (void)write(settings_json_text(before));
    } else {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    return fail(why);
  };
  if (login) {
    if (auto done = effects.set_open_at_login(*login); !done) return undo(done.error());
    applied.push_back([&] { (void)effects.set_open_at_login(before.open_at_login); });
  }
  if (player) {
    next.media_keys_trusted = effects.register_media_keys(*player);
    applied.push_back([&] { (void)effects.register_media_keys(before.default_player); });
  }
  if (tray && effects.set_tray_enabled) {
    if (auto done = effects.set_tray_enabled(*tray); !done) return undo(done.error());
  }
  // Whether the media keys can be received is only known once they are registered. The file
  // keeps it for the record alone (start-up registers them again and reads it from that), so
  // a failure of this second write leaves nothing out of step.
  if (next.media_keys_trusted != before.media_keys_trusted) (void)write(settings_json_text(next));

  state.settings = next;
  return settings_to_json(next);
}

}  // namespace orvo_desktop
