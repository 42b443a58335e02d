#pragma once
// The one record of what the application knows about updates, the message the main page
// receives on every change, and the operations that change the record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/channel.h"
#include "framework/result.h"

namespace orvo_desktop::updates {

enum class UpdateStatus : std::uint8_t {
  idle = 0,
  checking = 1,
  available = 2,
  downloading = 3,
  installing = 4,
  error = 5,
  disabled = 6,
};
std::string_view status_json(UpdateStatus status);

inline constexpr std::string_view kIdleText = "Check for a newer version of Orvo.";
inline constexpr std::string_view kCheckingText = "Checking for updates\u2026";
inline constexpr std::string_view kUpToDateText = "You\u2019re up to date.";
inline constexpr std::string_view kCheckFailedText =
    "Could not check for updates. Orvo will try again later.";
inline constexpr std::string_view kInstallingText = "Installing and restarting\u2026";
inline constexpr std::string_view kRestartingText = "Restarting\u2026";
inline constexpr std::string_view kInstallFailedText =
    "The update could not be installed. Check your connection and try again.";
std::string available_text(std::string_view version);
std::string downloading_text(std::string_view version);

// Called for each received piece of a package: its length and the announced total length.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Called once when the whole package has arrived, before it is verified and installed.
using FinishFn = std::function<void()>;

// An update that a check found: what the page is told of it, and how it is installed.
class FoundUpdate {
 public:
  virtual ~FoundUpdate() = default;
  virtual const std::string& version() const = 0;
  // The release notes; taken out once.
  virtual std::optional<std::string> take_body() = 0;
  // Downloads, verifies and installs the package. The failure's text is for logs only.
  virtual boost::asio::awaitable<framework::Result<void>> download_and_install(
      ChunkFn on_chunk, FinishFn on_finish) = 0;
};

// A running task that can be stopped from any thread.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  virtual void abort() = 0;
};

struct UpdatePayload {
  UpdateStatus status = UpdateStatus::idle;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::uint8_t> progress;
  std::string message;
  // One compact JSON object: status, version, notes, progress, message, in this order.
  std::string json() const;
};

struct Updates {
  std::mutex mutex;
  UpdateStatus status = UpdateStatus::idle;
  std::string message{kIdleText};
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::uint8_t> progress;
  std::unique_ptr<FoundUpdate> pending;
  std::optional<framework::Channel> listener;
  std::shared_ptr<TaskHandle> schedule;
};

// All of these but release_update_listener expect the caller to hold `mutex`.
void set_update_status(Updates& u, UpdateStatus status, std::string message);
void set_update_status(Updates& u, UpdateStatus status, std::string_view message);
void publish_update_state(Updates& u);
UpdatePayload snapshot_update_state(const Updates& u);
void mark_up_to_date(Updates& u);
void mark_check_failed(Updates& u);
void store_found_update(Updates& u, std::unique_ptr<FoundUpdate> update, std::string version,
                        std::optional<std::string> notes);
std::unique_ptr<FoundUpdate> take_update_for_install(Updates& u);
// Takes the mutex itself: drops the page's channel and stops the schedule. Publishes nothing.
void release_update_listener(Updates& u);

// The download's progress rule: the percent to publish after a piece, when it changed.
class ProgressCounter {
 public:
  // Some(new progress, possibly none) when it differs from the last one published.
  std::optional<std::optional<std::uint8_t>> add(std::size_t length,
                                                 std::optional<std::uint64_t> total);

 private:
  std::uint64_t bytes_ = 0;
  std::optional<std::uint8_t> last_;
};
std::uint8_t progress_percent(std::uint64_t bytes, std::uint64_t total);

}  // namespace orvo_desktop::updates
