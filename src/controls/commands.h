#pragma once
// The page commands `floating`, `window_theme` and `window_action`. Each runs as a task on
// the runtime: it extracts its arguments, passes the trusted-origin gate, then carries its
// window operations to the main thread and waits for their answers.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "controls/controls.h"
#include "framework/app.h"

namespace orvo_desktop::controls {

struct FloatingArgs {
  std::string action;
  std::optional<std::string> room_id;
};

// Argument extraction; every failure is the framework's invalid-argument failure.
framework::Result<FloatingArgs> floating_args(framework::Invocation& inv);
framework::Result<bool> window_theme_args(framework::Invocation& inv);
framework::Result<WindowAction> window_action_args(framework::Invocation& inv);

// The bodies, gate included.
boost::asio::awaitable<framework::CommandResult> floating(framework::App& app,
                                                          framework::WindowPtr window,
                                                          FloatingArgs args);
boost::asio::awaitable<framework::CommandResult> window_theme(framework::WindowPtr window,
                                                              bool dark);
boost::asio::awaitable<framework::CommandResult> window_action(framework::WindowPtr window,
                                                               WindowAction action);
// Performs one action on a window: null, or for "enter-cinema" whether it switched.
boost::asio::awaitable<framework::CommandResult> apply_window_action(WindowAction action,
                                                                     framework::WindowPtr window);

// Runs one of the commands' main-thread jobs: its answer, or what it threw, comes back to
// the awaiting task.
boost::asio::awaitable<framework::CommandResult> main_job(
    framework::App& app, std::function<framework::CommandResult()> job);
// Awaits a command's body and answers the page with its result; whatever the body throws is
// the command's failure, so the page's promise is never left pending.
boost::asio::awaitable<void> answer_command(framework::ReplyPtr reply,
                                            boost::asio::awaitable<framework::CommandResult> body);

// Starts the task of one of the three commands and gives back true; false for any other
// command name.
bool route_command(framework::Invocation& inv);

}  // namespace orvo_desktop::controls
