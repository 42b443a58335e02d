/*
 * Pure text and JSON helpers behind the window commands, with no state beyond a constant table of
 * action names. A room id becomes a route through floating_route, and url_path with room_command
 * turns a page's URL back into a room message. Neither of those two decodes anything, so "two
 * words" becomes "/two%20words" and returns as "room:two%20words". Action names are read and
 * written through the same table.
 */
#include "controls/controls.h"

#include <array>

namespace orvo_desktop::controls {
namespace {

bool encoded_in_segment(unsigned char c) {
  // Control bytes, DEL and every byte of a multi-byte UTF-8 character are encoded, one byte at a
  // time.
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '^':
    case '`':
    case '{':
    case '}':
    case '/':
    // Encoding the percent sign keeps a literal "%20" in a room id as text: it becomes "%2520" and
    // doesn't decode to a space.
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Indexed by the enumerator's value, so the order must match WindowAction; action_named casts an
// index back to the enum.
constexpr std::array<std::string_view, 4> kActionTexts = {"drag", "toggle-maximize", "enter-cinema",
                                                          "exit-cinema"};

std::string unknown_variant(std::string_view text) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < kActionTexts.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kActionTexts[i];
    out += '`';
  }
  return out;
}

// Words a JSON value for an error text. Booleans and numbers are shown with their value, the other
// kinds by name alone.
std::string kind_of(const framework::Json& v) {
  switch (v.type()) {
    case framework::Json::value_t::null:
      return "null";
    case framework::Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case framework::Json::value_t::string:
      return "string";
    case framework::Json::value_t::array:
      return "sequence";
    case framework::Json::value_t::object:
      return "map";
    case framework::Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    // Signed and unsigned integers both end up here.
    default:
      return "integer `" + v.dump() + "`";
  }
}

// The match is exact, case included: "drag" is found at index 0, "Drag" fails.
framework::Result<WindowAction> action_named(std::string_view text) {
  for (std::size_t i = 0; i < kActionTexts.size(); ++i)
    if (kActionTexts[i] == text) return static_cast<WindowAction>(i);
  return framework::fail(unknown_variant(text));
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a negative char, 0xC3 would index outside `hex`. Here it gives
  // 12 and 3, so "%C3".
  for (unsigned char c : text) {
    if (encoded_in_segment(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The dots are checked in the raw id, and encoding leaves dots alone, so the route can't contain a
// pair that the id lacked.
framework::Result<std::string> floating_route(std::string_view room_id) {
  if (room_id.empty()) return framework::fail(std::string(kRoomRequired));
  // The local server refuses any path with two dots in a row, so such a room would open a
  // player with no page in it.
  if (room_id == "." || room_id.find("..") != std::string_view::npos)
    return framework::fail(std::string(kInvalidPath));
  return "/" + encode_path_segment(room_id);
}

std::string url_path(std::string_view url) {
  // Skips the scheme so that its slashes aren't taken for the start of the path.
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  // When "?" or "#" comes before any slash, the URL has no path, and a slash inside the query must
  // not be taken for one.
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
  rest.remove_prefix(path_start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string room_command(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "room:" + std::string(path);
}

// The second argument of `toggle` forces the class on or off, so running the script twice changes
// nothing more.
std::string tray_theme_script(bool dark) {
  const char* on = dark ? "true" : "false";
  const char* off = dark ? "false" : "true";
  return std::string("document.documentElement.classList.toggle('dark',") + on +
         ");document.documentElement.classList.toggle('theme-light'," + off + ");";
}

// The value must be a declared enumerator, since it indexes the table unchecked.
std::string_view window_action_text(WindowAction action) {
  return kActionTexts[static_cast<std::size_t>(action)];
}

framework::Result<WindowAction> read_window_action(const framework::Json& value) {
  if (value.is_string()) return action_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Checked before `begin()` is read, so an empty object fails with length 0 and there is always
    // a member below.
    if (value.size() != 1)
      return framework::fail("invalid length " + std::to_string(value.size()) +
                             ", expected WindowAction as a map with a single key");
    const auto member = value.begin();
    // The key is judged before the content: {"minimize":true} reports an unknown variant, not a
    // wrong type.
    auto action = action_named(member.key());
    if (!action) return action;
    if (!member.value().is_null())
      return framework::fail("invalid type: " + kind_of(member.value()) +
                             ", expected no content for WindowAction `" + member.key() + "`");
    return action;
  }
  return framework::fail("invalid type: " + kind_of(value) + ", expected WindowAction");
}

bool accepts_window_action(std::string_view label) {
  return label == "main" || label == "floating";
}

}  // namespace orvo_desktop::controls
