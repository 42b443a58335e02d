#pragma once
// What the launcher client and the running application share: the grammar of the launcher
// words, the records sent to the player page, the failure object and the socket path.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/paths.h"
#include "framework/result.h"

namespace orvo_desktop::launcher {

inline constexpr std::string_view kLauncherUsage =
    "Use --launcher status, search <query> [youtube|soundcloud], add <result ID or link>, or "
    "skip.";
inline constexpr std::string_view kInvalidRequest = "Invalid launcher request.";
inline constexpr std::string_view kJoinRoomFirst = "Join a room in Orvo first.";
inline constexpr std::string_view kNoResponse =
    "Orvo did not respond in time. Check the room before trying again.";
inline constexpr std::string_view kTooManyResults = "Orvo returned too many results.";
inline constexpr std::string_view kOpenOrvoFirst = "Open Orvo and join a room first.";
inline constexpr std::string_view kMissingDataDir = "Missing application data directory";

// Byte limits of the request texts (UTF-8 bytes, not characters).
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxItemIdBytes = 64;
inline constexpr std::size_t kMaxAddValueBytes = 4096;

// Socket line limits: the request line with its "\n", and the answer's JSON text without it.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxAnswerTextBytes = 131071;
// What the client reads at most: the longest answer and its "\n".
inline constexpr std::size_t kMaxAnswerLineBytes = kMaxAnswerTextBytes + 1;

struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};
struct SearchRequest {
  std::string query;
  std::optional<std::string> provider;  // "youtube" or "soundcloud"
  bool operator==(const SearchRequest&) const = default;
};
struct ItemRequest {
  std::string id;
  bool operator==(const ItemRequest&) const = default;
};
struct AddRequest {
  std::string value;
  bool operator==(const AddRequest&) const = default;
};
struct SkipRequest {
  bool operator==(const SkipRequest&) const = default;
};

using LauncherRequest =
    std::variant<StatusRequest, SearchRequest, ItemRequest, AddRequest, SkipRequest>;

// What the application sends to the player page for one request.
struct LauncherMessage {
  std::uint32_t id = 0;
  std::string roomId;
  std::uint64_t expiresAt = 0;  // wall clock, milliseconds since the Unix epoch
  LauncherRequest command;
};

// The words after --launcher, compared exactly; anything outside the grammar fails with
// kLauncherUsage.
framework::Result<LauncherRequest> parse_launcher_args(const std::vector<std::string>& words);

// {"action":...} with its members in their fixed order.
nlohmann::ordered_json launcher_request_json(const LauncherRequest& request);
// {"id","roomId","expiresAt","command"} in that order.
nlohmann::ordered_json launcher_message_json(const LauncherMessage& message);

// {"error": text}.
framework::Json failure_object(std::string_view text);
// True for an object with an "error" member, whatever its value.
bool is_failure(const framework::Json& value);
bool is_failure(const nlohmann::ordered_json& value);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string compact_json(const framework::Json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// Nesting that writing JSON text can take safely: the writer recurses once per level, and
// nothing a room answers with comes near this.
inline constexpr std::size_t kMaxAnswerDepth = 512;

// True when arrays and objects in `value` nest more than `limit` levels deep. Iterative, so
// it is safe on any value.
bool nested_deeper_than(const framework::Json& value, std::size_t limit);
bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit);

// <data dir>/app.orvo.desktop/cli/orvo.sock, with the data directory found as every other
// directory of the application is (framework/paths.h), or kMissingDataDir.
framework::Result<std::string> launcher_socket_path(const framework::HomeSources& sources);
framework::Result<std::string> launcher_socket_path();

}  // namespace orvo_desktop::launcher
