#pragma once
// What moves the update state: the page's desktop_update actions, the check task, the
// schedule that runs it, and the install with its progress, recovery and restart.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/channel.h"
#include "framework/result.h"
#include "updates/state.h"
#include "updates/updater.h"

namespace orvo_desktop::updates {

enum class Action { connect, check, install };
std::optional<Action> parse_action(std::string_view text);

inline constexpr std::string_view kMainWindowText = "Updates require the main window";
inline constexpr std::string_view kMissingChannelText = "Missing update channel";

struct Timings {
  std::chrono::milliseconds check_timeout{20'000};
  std::chrono::milliseconds first_check{15'000};
  std::chrono::milliseconds check_interval{3'600'000};
};

// The update state with what drives it, shared by every task that touches it.
struct UpdateService {
  Updates updates;
  boost::asio::any_io_executor executor;
  Timings timings;
  // Builds the application updater with the check's time-out.
  std::function<framework::Result<std::shared_ptr<Updater>>(std::chrono::milliseconds)>
      make_updater;
  // Ends this process and starts the installed executable; does not come back.
  std::function<void()> restart;
  // The schedule's wait; a runtime timer unless a test supplies its own clock.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// desktop_update once its gates have passed. None: the install succeeded and the process is
// restarting, so the page gets no answer.
boost::asio::awaitable<std::optional<framework::CommandResult>> desktop_update(
    std::shared_ptr<UpdateService> service, Action action,
    std::optional<framework::Channel> on_state);

boost::asio::awaitable<void> run_update_check(std::shared_ptr<UpdateService> service);
boost::asio::awaitable<void> run_update_schedule(std::shared_ptr<UpdateService> service,
                                                 std::shared_ptr<TaskHandle> self);
// Starts one check as a detached task and returns at once.
void start_update_check(const std::shared_ptr<UpdateService>& service);

}  // namespace orvo_desktop::updates
