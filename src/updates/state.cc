/*
 * Keeps the update record and sends the page a snapshot when its status changes. The mark, store
 * and take operations alter the pending update, version and notes first and then go through
 * set_update_status, so the published JSON shows the finished change. They rely on the caller's
 * lock. release_update_listener takes that lock itself and must not be called with it held.
 */
#include "updates/state.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvo_desktop::updates {

std::string_view status_json(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::idle:
      return "idle";
    case UpdateStatus::checking:
      return "checking";
    case UpdateStatus::available:
      return "available";
    case UpdateStatus::downloading:
      return "downloading";
    case UpdateStatus::installing:
      return "installing";
    case UpdateStatus::error:
      return "error";
    case UpdateStatus::disabled:
      return "disabled";
  }
  return "error";
}

std::string available_text(std::string_view version) {
  return "Orvo " + std::string(version) + " is available.";
}

std::string downloading_text(std::string_view version) {
  return "Downloading Orvo " + std::string(version) + "\u2026";
}

std::string UpdatePayload::json() const {
  nlohmann::ordered_json j;
  j["status"] = status_json(status);
  // Absent values are written as null, so all five keys are present in each payload.
  j["version"] = version ? nlohmann::ordered_json(*version) : nullptr;
  j["notes"] = notes ? nlohmann::ordered_json(*notes) : nullptr;
  j["progress"] = progress ? nlohmann::ordered_json(*progress) : nullptr;
  j["message"] = message;
  // Release notes come from the network: text that is not UTF-8 is replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void set_update_status(Updates& u, UpdateStatus status, std::string message) {
  u.status = status;
  u.message = std::move(message);
  // Every status change clears the progress, so a percentage has to be set after this call and
  // published separately.
  u.progress.reset();
  publish_update_state(u);
}

void set_update_status(Updates& u, UpdateStatus status, std::string_view message) {
  set_update_status(u, status, std::string(message));
}

void publish_update_state(Updates& u) {
  // Without a page the record has changed all the same.
  if (!u.listener) return;
  (void)u.listener->send_json_text(snapshot_update_state(u).json());
}

UpdatePayload snapshot_update_state(const Updates& u) {
  return UpdatePayload{u.status, u.version, u.notes, u.progress, u.message};
}

void mark_up_to_date(Updates& u) {
  u.pending.reset();
  u.version.reset();
  u.notes.reset();
  set_update_status(u, UpdateStatus::idle, kUpToDateText);
}

// An update found earlier outlasts a failed check: it is offered again with its usual text, and
// the error shows only when none is pending.
void mark_check_failed(Updates& u) {
  if (u.pending && u.version)
    set_update_status(u, UpdateStatus::available, available_text(*u.version));
  else
    set_update_status(u, UpdateStatus::error, kCheckFailedText);
}

void store_found_update(Updates& u, std::unique_ptr<FoundUpdate> update, std::string version,
                        std::optional<std::string> notes) {
  u.pending = std::move(update);
  u.version = std::move(version);
  u.notes = std::move(notes);
  // Reads u.version because `version` has been moved from.
  set_update_status(u, UpdateStatus::available, available_text(*u.version));
}

std::unique_ptr<FoundUpdate> take_update_for_install(Updates& u) {
  // Once an install has taken the update the status is no longer available, so a second caller
  // gets null.
  if (u.status != UpdateStatus::available || !u.version || !u.pending) return nullptr;
  auto update = std::move(u.pending);
  // Version and notes stay, so payloads during the download still name the update.
  u.pending.reset();
  set_update_status(u, UpdateStatus::downloading, downloading_text(*u.version));
  return update;
}

void release_update_listener(Updates& u) {
  std::shared_ptr<TaskHandle> schedule;
  std::optional<framework::Channel> listener;
  {
    std::lock_guard lock(u.mutex);
    listener = std::move(u.listener);
    // A moved-from optional still holds a value; without the reset the listener would seem
    // present.
    u.listener.reset();
    schedule = std::move(u.schedule);
    u.schedule.reset();
  }
  // The channel's end marker and the abort happen outside the lock: neither needs it.
  if (schedule) schedule->abort();
}

std::uint8_t progress_percent(std::uint64_t bytes, std::uint64_t total) {
  const double percent =
      std::round(static_cast<double>(bytes) / static_cast<double>(total) * 100.0);
  // Written as a negation so that the NaN from 0 of 0 gives 0 too.
  if (!(percent > 0.0)) return 0;
  // More bytes than announced stay at 100: 1001 of 1000 rounds to 100.
  if (percent >= 100.0) return 100;
  return static_cast<std::uint8_t>(percent);
}

std::optional<std::optional<std::uint8_t>> ProgressCounter::add(
    std::size_t length, std::optional<std::uint64_t> total) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the maximum instead of wrapping round to a small count.
  bytes_ = length > kMax - bytes_ ? kMax : bytes_ + length;
  std::optional<std::uint8_t> now;
  if (total && *total > 0) now = progress_percent(bytes_, *total);
  // The outer none means nothing to publish; an inner none means the percentage became unknown.
  // With a total of 1000, the first 100 bytes give 10, and 4 more (10.4, rounded to 10) give
  // nothing.
  if (now == last_) return std::nullopt;
  last_ = now;
  return now;
}

}  // namespace orvo_desktop::updates
