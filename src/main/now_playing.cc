/*
 * Reads and writes player reports as JSON, keeps the latest report of each window, and delivers
 * player commands to the page. A report passes now_playing, which checks its origin and window
 * before storing it; send_player_command and player_now_playing then decide from the stored copy.
 * Commands that find no player window wait in PendingCommands until drain hands them out. Both the
 * store and the queue take their lock inside their own methods, so callers need none.
 */
#include "main/now_playing.h"

#include <array>
#include <charconv>
#include <cmath>

namespace orvo_desktop {
namespace {

using framework::Json;
using framework::Result;

// The order is a contract: indexes 0 to 4 are optional texts, 5 to 8 numbers and 9 to 11 flags.
// read_field and write_now_playing split on these bounds, and the array form of a report is read
// by position, so a new key means changing all of them.
constexpr std::array<const char*, 12> kKeys = {
    "roomId",     "roomName",   "title",  "publisher", "thumbnailUrl", "durationMs",
    "positionMs", "positionAt", "volume", "isPlaying", "canPlay",      "canSkip"};

// How a value that did not fit is described in a failure text.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      // The replace handler substitutes invalid UTF-8; with the default one, dump would throw
      // while the error text is being made.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The integer 3 given as a title yields "invalid type: integer `3`, expected a string".
framework::Failure type_error(const Json& v, std::string_view expected) {
  return framework::fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Reads field `i` from `v`; `v` is null for a missing optional text only.
Result<void> read_field(NowPlaying& out, std::size_t i, const Json& v) {
  // The bounds follow kKeys: index 7 reaches numbers[2], positionAt, and index 10 reaches
  // flags[1], canPlay.
  if (i < 5) {
    std::optional<std::string>* texts[] = {&out.roomId, &out.roomName, &out.title, &out.publisher,
                                           &out.thumbnailUrl};
    if (v.is_null()) {
      texts[i]->reset();
    } else if (v.is_string()) {
      *texts[i] = v.get<std::string>();
    } else {
      return type_error(v, "a string");
    }
    return {};
  }
  if (i < 9) {
    double* numbers[] = {&out.durationMs, &out.positionMs, &out.positionAt, &out.volume};
    // Integers pass too and are converted, so 180000 is stored as a double.
    if (!v.is_number()) return type_error(v, "f64");
    *numbers[i - 5] = v.get<double>();
    return {};
  }
  bool* flags[] = {&out.isPlaying, &out.canPlay, &out.canSkip};
  if (!v.is_boolean()) return type_error(v, "a boolean");
  *flags[i - 9] = v.get<bool>();
  return {};
}

void append_number(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error code is not looked at.
  char buf[64];
  // The shortest text that reads back to the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void append_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "null";
    return;
  }
  out += Json(*s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Accepts an object, matched by name with unknown keys ignored, or an array of exactly twelve
// values in kKeys order. The first field that fails ends the reading.
Result<NowPlaying> read_now_playing(const Json& value) {
  NowPlaying out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = value.find(kKeys[i]);
      if (it == value.end()) {
        // Only the texts may be absent and then stay empty; a missing number or flag is an error.
        if (i < 5) continue;
        return framework::fail(std::string("missing field `") + kKeys[i] + "`");
      }
      if (auto r = read_field(out, i, *it); !r) return framework::fail(r.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return framework::fail("invalid length " + std::to_string(value.size()) +
                             ", expected struct NowPlaying with 12 elements");
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = read_field(out, i, value[i]); !r) return framework::fail(r.error());
    }
    return out;
  }
  return type_error(value, "struct NowPlaying");
}

// Writes every key in kKeys order without spaces. An empty text is written as null, not left out.
std::string write_now_playing(const NowPlaying& s) {
  std::string out = "{";
  const std::optional<std::string>* texts[] = {&s.roomId, &s.roomName, &s.title, &s.publisher,
                                               &s.thumbnailUrl};
  const double numbers[] = {s.durationMs, s.positionMs, s.positionAt, s.volume};
  const bool flags[] = {s.isPlaying, s.canPlay, s.canSkip};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kKeys[i];
    out += "\":";
    if (i < 5) {
      append_text(out, *texts[i]);
    } else if (i < 9) {
      append_number(out, numbers[i - 5]);
    } else {
      out += flags[i - 9] ? "true" : "false";
    }
  }
  out += '}';
  return out;
}

// Returns whether anything changed. A new report gets a new object instead of overwriting the old
// one, so a pointer handed out by get keeps showing the same values.
bool NowPlayingStates::store(const std::string& label, const NowPlaying& state) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  if (it != entries_.end() && *it->second == state) return false;
  entries_[label] = std::make_shared<const NowPlaying>(state);
  return true;
}

std::shared_ptr<const NowPlaying> NowPlayingStates::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second;
}

bool NowPlayingStates::in_room(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  return it != entries_.end() && it->second->roomId.has_value();
}

void NowPlayingStates::remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  entries_.erase(label);
}

void PendingCommands::push(std::string text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
}

// The lock is held during delivery, so a push from another thread waits until the queued texts
// have gone out in order.
void PendingCommands::drain(const std::function<void(const std::string&)>& deliver) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  // Emptying the queue before delivery means that no text is handed out twice, even if `deliver`
  // throws.
  texts.swap(texts_);
  for (const auto& t : texts) deliver(t);
}

std::vector<std::string> PendingCommands::snapshot() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

// Escapes the text for a double-quoted JavaScript string, so a quote or line break in it cannot
// end the literal. Bytes from 0x20 up, UTF-8 sequences included, pass unchanged apart from the
// quote and the backslash.
std::string page_command_script(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "window.dispatchEvent(new CustomEvent('orvo-command',{detail:\"";
  out.reserve(out.size() + text.size() + 8);
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes are negative and would wrongly pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += "\"}))";
  return out;
}

// "play-pause" turns into "resume" when there is no player window or its window is not in a room;
// other commands keep their text.
void send_player_command(PlayerHost& host, PendingCommands& pending, const NowPlayingStates& states,
                         std::string_view text) {
  std::string command(text);
  const auto player = host.player_window_label();
  if (!player) {
    if (command == "play-pause") command = "resume";
    // Queued before the window is shown, so the command is already waiting when the page comes up.
    pending.push(std::move(command));
    host.show_main_window();
    return;
  }
  if (command == "play-pause" && !states.in_room(*player)) command = "resume";
  host.send_page_command(*player, command);
}

// Gives null without a player window, without a report from it, or when its report has no roomId.
std::shared_ptr<const NowPlaying> player_now_playing(const std::optional<std::string>& player_label,
                                                     const NowPlayingStates& states) {
  if (!player_label) return nullptr;
  auto entry = states.get(*player_label);
  if (!entry || !entry->roomId) return nullptr;
  return entry;
}

framework::CommandResult now_playing(const std::function<framework::Result<void>()>& check_origin,
                                     const std::string& window_label, const NowPlaying& state,
                                     NowPlayingStates& states,
                                     const std::function<void()>& on_changed) {
  if (auto gate = check_origin(); !gate) return framework::fail(gate.error());
  if (window_label == "tray") return framework::fail("The tray does not play");
  // The store comes first, so on_changed sees the new report; repeating an equal report does not
  // call it.
  if (states.store(window_label, state) && on_changed) on_changed();
  return Json(nullptr);
}

}  // namespace orvo_desktop
