/*
 * Drives the shared update state through scheduled checks, page actions and installs. A page's
 * connect action stores its channel as the listener and starts a schedule if there is none; the
 * schedule then launches checks that run on their own. An install takes the found update, reports
 * progress through the state, and ends in a restart or in putting the update back. The state is
 * read and changed under its mutex, which is released before any co_await.
 */
#include "updates/updates.h"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::updates {
namespace asio = boost::asio;
using framework::CommandResult;
using framework::Json;

namespace {

// The schedule runs on its own strand, where its cancellation is raised too.
class ScheduleHandle final : public TaskHandle,
                             public std::enable_shared_from_this<ScheduleHandle> {
 public:
  explicit ScheduleHandle(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
  // The flag is set first, then the signal wakes a sleeping schedule. The emit is posted to the
  // strand because a cancellation signal is not thread-safe, and shared_from_this keeps the handle
  // alive until it runs.
  void abort() override {
    aborted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }
  bool aborted() const { return aborted_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> aborted_{false};
};

// An update already found does not block a new check, nor does an earlier error; a running check
// or install and the disabled state do.
bool check_may_start(UpdateStatus s) {
  return s == UpdateStatus::idle || s == UpdateStatus::available || s == UpdateStatus::error;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // An aborted wait throws, which ends the schedule awaiting it.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<Action> parse_action(std::string_view text) {
  if (text == "connect") return Action::connect;
  if (text == "check") return Action::check;
  if (text == "install") return Action::install;
  return std::nullopt;
}

asio::awaitable<void> run_update_check(std::shared_ptr<UpdateService> service) {
  Updates& u = service->updates;
  {
    std::lock_guard lock(u.mutex);
    // Testing and claiming the status under one lock makes a second check see checking and return.
    if (!check_may_start(u.status)) co_return;
    set_update_status(u, UpdateStatus::checking, kCheckingText);
  }
  // Starts as failed, so an updater that cannot be built needs no branch of its own.
  CheckOutcome outcome;
  try {
    auto updater = service->make_updater(service->timings.check_timeout);
    if (updater) outcome = co_await updater.value()->check();
  } catch (...) {
    // A failed check like any other: its cause is never shown.
    outcome = CheckOutcome{};
  }
  std::lock_guard lock(u.mutex);
  switch (outcome.kind) {
    case CheckOutcome::Kind::failed:
      mark_check_failed(u);
      break;
    case CheckOutcome::Kind::none:
      mark_up_to_date(u);
      break;
    case CheckOutcome::Kind::found: {
      // Copied before the update is moved away, since version gives a reference into it.
      std::string version = outcome.update->version();
      auto notes = outcome.update->take_body();
      store_found_update(u, std::move(outcome.update), std::move(version), std::move(notes));
      break;
    }
  }
}

void start_update_check(const std::shared_ptr<UpdateService>& service) {
  asio::co_spawn(service->executor, run_update_check(service), asio::detached);
}

asio::awaitable<void> run_update_schedule(std::shared_ptr<UpdateService> service,
                                          std::shared_ptr<TaskHandle> self) {
  auto* handle = dynamic_cast<ScheduleHandle*>(self.get());
  auto aborted = [&] { return handle && handle->aborted(); };
  auto sleep = service->sleep ? service->sleep : timer_sleep;
  co_await sleep(service->timings.first_check);
  while (!aborted()) {
    // Not awaited, so a slow check does not delay the next. With the default timings checks start
    // at about 15 s, 3615 s and so on, and one that finds another still running does nothing.
    start_update_check(service);
    co_await sleep(service->timings.check_interval);
  }
}

asio::awaitable<std::optional<CommandResult>> desktop_update(
    std::shared_ptr<UpdateService> service, Action action,
    std::optional<framework::Channel> on_state) {
  Updates& u = service->updates;
  switch (action) {
    case Action::connect: {
      std::shared_ptr<ScheduleHandle> started;
      CommandResult r = [&]() -> CommandResult {
        std::lock_guard lock(u.mutex);
        if (!on_state) return framework::fail(std::string(kMissingChannelText));
        // The snapshot goes out before the channel is stored, under the same lock, so no later
        // change can overtake it and a channel that fails here never replaces the listener.
        if (!on_state->send_json_text(snapshot_update_state(u).json()))
          return framework::fail(std::string(framework::kChannelGoneText));
        if (u.status == UpdateStatus::disabled) return Json(nullptr);
        u.listener = std::move(on_state);
        // A page that connects again replaces the listener but keeps the schedule already running.
        if (!u.schedule) {
          started = std::make_shared<ScheduleHandle>(service->executor);
          u.schedule = started;
          asio::co_spawn(started->strand(), run_update_schedule(service, started),
                         asio::bind_cancellation_slot(started->slot(), asio::detached));
        }
        return Json(nullptr);
      }();
      co_return r;
    }
    case Action::check:
      co_await run_update_check(service);
      // Answers null even when the check failed; the outcome shows in the state.
      co_return CommandResult(Json(nullptr));
    case Action::install:
      break;
  }

  std::unique_ptr<FoundUpdate> update;
  {
    std::lock_guard lock(u.mutex);
    update = take_update_for_install(u);
  }
  if (!update) co_return CommandResult(Json(nullptr));
  ProgressCounter progress;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    auto changed = progress.add(length, total);
    if (!changed) return;
    std::lock_guard lock(u.mutex);
    u.progress = *changed;
    publish_update_state(u);
  };
  auto on_finish = [&] {
    std::lock_guard lock(u.mutex);
    set_update_status(u, UpdateStatus::installing, kInstallingText);
  };
  framework::Result<void> installed = framework::fail("not installed");
  try {
    installed = co_await update->download_and_install(on_chunk, on_finish);
  } catch (...) {
    // An exception counts as a failed install, so the code below still puts the update back.
    installed = framework::fail("the install stopped");
  }
  if (installed) {
    {
      std::lock_guard lock(u.mutex);
      set_update_status(u, UpdateStatus::installing, kRestartingText);
    }
    service->restart();
    co_return std::nullopt;
  }
  std::lock_guard lock(u.mutex);
  // Back in the state, so the page can ask for the install again without a new check.
  u.pending = std::move(update);
  set_update_status(u, UpdateStatus::available, kInstallFailedText);
  co_return CommandResult(Json(nullptr));
}

}  // namespace orvo_desktop::updates
