/*
 * Turns launcher words into a typed request, requests and messages into JSON with a fixed member
 * order, and the user's environment into the path of the launcher socket. parse_launcher_args is
 * the gate: byte limits and provider names are checked there, and the JSON writers take a request
 * as it is, without checking again. The functions keep no state between calls. Environment and
 * user database are reached only through process_data_dir_sources, so launcher_socket_path can be
 * given other sources. A failed parse or path lookup comes back as a Result text.
 */
#include "launcher/request.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvo_desktop::launcher {

using framework::fail;
using framework::Json;
using framework::Result;

namespace {

// An empty text fails just like one over `max`, so an `add` with an empty word gets the usage
// text.
bool byte_length_within(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_user_database() {
  // sysconf gives -1 when it names no limit; the buffer then takes 16384 bytes. The strings of
  // `entry` live in this buffer, so pw_dir is copied out before returning.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

template <class J>
bool nested_deeper(const J& value, std::size_t limit) {
  // The stack holds each node with the number of containers around it. With limit 1, [[]] gives
  // the outer array 0 + 1 = 1, which passes, and the inner one 1 + 1 = 2, which returns true;
  // scalars are skipped.
  std::vector<std::pair<const J*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

Result<LauncherRequest> parse_launcher_args(const std::vector<std::string>& words) {
  const auto usage = [] { return fail(std::string(kLauncherUsage)); };
  if (words.empty()) return usage();
  const std::string& verb = words[0];
  if (words.size() == 1) {
    if (verb == "status") return LauncherRequest{StatusRequest{}};
    if (verb == "skip") return LauncherRequest{SkipRequest{}};
    return usage();
  }
  if (words.size() == 2) {
    const std::string& arg = words[1];
    if (verb == "add" && byte_length_within(arg, kMaxAddValueBytes))
      return LauncherRequest{AddRequest{arg}};
    if (verb == "item" && byte_length_within(arg, kMaxItemIdBytes))
      return LauncherRequest{ItemRequest{arg}};
    if (verb == "search" && byte_length_within(arg, kMaxQueryBytes))
      return LauncherRequest{SearchRequest{arg, std::nullopt}};
    // Also reached by a known verb whose argument is empty or over its byte limit.
    return usage();
  }
  if (words.size() == 3 && verb == "search" && byte_length_within(words[1], kMaxQueryBytes) &&
      (words[2] == "youtube" || words[2] == "soundcloud")) {
    return LauncherRequest{SearchRequest{words[1], words[2]}};
  }
  return usage();
}

nlohmann::ordered_json launcher_request_json(const LauncherRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, StatusRequest>) {
          out["action"] = "status";
        } else if constexpr (std::is_same_v<T, SearchRequest>) {
          out["action"] = "search";
          out["query"] = r.query;
          // Without a provider the member is left out, not written as null.
          if (r.provider) out["provider"] = *r.provider;
        } else if constexpr (std::is_same_v<T, ItemRequest>) {
          out["action"] = "item";
          out["id"] = r.id;
        } else if constexpr (std::is_same_v<T, AddRequest>) {
          out["action"] = "add";
          out["value"] = r.value;
        } else {
          out["action"] = "skip";
        }
      },
      request);
  return out;
}

nlohmann::ordered_json launcher_message_json(const LauncherMessage& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = message.id;
  out["roomId"] = message.roomId;
  out["expiresAt"] = message.expiresAt;
  out["command"] = launcher_request_json(message.command);
  return out;
}

Json failure_object(std::string_view text) { return Json{{"error", std::string(text)}}; }

bool is_failure(const Json& value) { return value.is_object() && value.contains("error"); }
bool is_failure(const nlohmann::ordered_json& value) {
  return value.is_object() && value.contains("error");
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool nested_deeper_than(const Json& value, std::size_t limit) {
  return nested_deeper(value, limit);
}
bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit) {
  return nested_deeper(value, limit);
}

DataDirSources process_data_dir_sources() {
  return DataDirSources{env_value("XDG_DATA_HOME"), env_value("HOME"), home_from_user_database};
}

Result<std::string> launcher_socket_path(const DataDirSources& sources) {
  std::filesystem::path data_dir;
  // A relative or empty XDG_DATA_HOME counts as unset, and the home directory decides instead.
  if (sources.xdg_data_home && !sources.xdg_data_home->empty() &&
      sources.xdg_data_home->front() == '/') {
    data_dir = *sources.xdg_data_home;
  } else {
    std::optional<std::string> home;
    if (sources.home && !sources.home->empty()) {
      home = sources.home;
    } else if (sources.user_database_home) {
      // Asked only when HOME is unset or empty, so a set HOME wins over the user database.
      home = sources.user_database_home();
    }
    if (!home || home->empty()) return fail(std::string(kMissingDataDir));
    data_dir = std::filesystem::path(*home) / ".local/share";
  }
  return (data_dir / "app.orvo.desktop/cli/orvo.sock").string();
}

Result<std::string> launcher_socket_path() {
  return launcher_socket_path(process_data_dir_sources());
}

}  // namespace orvo_desktop::launcher
