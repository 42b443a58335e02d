/*
 * Turns launcher words into a typed request and typed requests into the JSON the page receives,
 * and holds the checks and text output used for answers. parse_launcher_args is where the length
 * limits are applied; launcher_request_json writes what the variant holds without checking again.
 * For answers, nested_deeper_than belongs before compact_json, whose writer recurses once per
 * level.
 */
#include "launcher/request.h"

#include <filesystem>

#include "framework/paths.h"

namespace orvo_desktop::launcher {

using framework::fail;
using framework::Json;
using framework::Result;

namespace {

bool byte_length_within(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max;
}

// Keeps its own stack on the heap; `depth` counts the containers around a node. With limit 1, [1]
// passes, while in [[1]] the inner array has depth 1, and 1 + 1 > 1 returns true. An empty
// container counts as a level.
template <class J>
bool nested_deeper(const J& value, std::size_t limit) {
  std::vector<std::pair<const J*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    // Copied, not referenced, because pop_back destroys the element.
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

// A query with spaces must be one word: {"search", "a", "b"} fails, since "b" is no known
// provider.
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
          if (r.provider) out["provider"] = *r.provider;
        } else if constexpr (std::is_same_v<T, ItemRequest>) {
          out["action"] = "item";
          out["id"] = r.id;
        } else if constexpr (std::is_same_v<T, AddRequest>) {
          out["action"] = "add";
          out["value"] = r.value;
        } else {
          // This branch takes whatever type is left, so a new request type needs its own branch
          // above or it goes out as "skip".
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

// The inner pair starts with a string, so nlohmann builds an object from these braces, not an
// array.
Json failure_object(std::string_view text) { return Json{{"error", std::string(text)}}; }

bool is_failure(const Json& value) { return value.is_object() && value.contains("error"); }
bool is_failure(const nlohmann::ordered_json& value) {
  return value.is_object() && value.contains("error");
}

// An indent of -1 writes no line breaks and those inside strings are escaped, so the text fits the
// one-line socket format.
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

Result<std::string> launcher_socket_path(const framework::HomeSources& sources) {
  auto data_dir = framework::data_dir(sources);
  // The reason from data_dir is replaced by one fixed text.
  if (!data_dir) return fail(std::string(kMissingDataDir));
  return (data_dir.value() / "cli/orvo.sock").string();
}

Result<std::string> launcher_socket_path() {
  return launcher_socket_path(framework::process_home_sources());
}

}  // namespace orvo_desktop::launcher
