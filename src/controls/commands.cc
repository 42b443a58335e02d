/*
 * Carries the page commands from their invocation to a single reply. route_command picks a task by
 * name, command_task extracts the arguments and builds the body, and answer_command awaits that
 * body and turns its value or exception into the answer. The three routed bodies check the origin
 * first and then send closures to the main thread through on_main. Maximize and fullscreen changes
 * go through request_there instead, because their outcome comes later by callback and has to be
 * posted back to the waiting task.
 */
#include "controls/commands.h"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/args.h"
#include "main/now_playing.h"
#include "main/shell.h"

namespace orvo_desktop::controls {
using framework::App;
using framework::CommandResult;
using framework::Invocation;
using framework::Json;
using framework::Result;
using framework::WindowPtr;
using StateRequest = framework::WebviewWindow::StateRequest;

namespace {

// How long a maximize or fullscreen change may take before the command answers anyway:
// a window manager that refuses a change never reports one.
constexpr std::chrono::milliseconds kStatePatience{3000};

CommandResult null_result() { return Json(nullptr); }

CommandResult failed(const std::string& text) { return framework::fail(text); }

// Asks for a window state; the awaiting task resumes with the main thread's answer.
boost::asio::awaitable<void> request_there(WindowPtr window, StateRequest request,
                                           std::shared_ptr<Result<bool>> box) {
  // The completion signature is `void()`, so the outcome can't travel through the await itself; it
  // goes through `box`, which the caller shares.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [window, request, box](auto handler) {
        // An awaitable's handler can only be moved. Holding it by shared_ptr keeps the callback
        // below copyable.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler may be invoked once only, so this relies on request_state calling back
        // exactly once: without a call the task would stay suspended.
        window->request_state(request, kStatePatience, [h, box](Result<bool> outcome) {
          *box = std::move(outcome);
          // Resumes the coroutine on its own executor and not inside the window's callback. The
          // box is filled before the post, so the task finds the outcome there when it wakes.
          auto ex = boost::asio::get_associated_executor(*h);
          boost::asio::post(ex, [h]() mutable { (*h)(); });
        });
      },
      boost::asio::use_awaitable);
}

// Success becomes null; a failure keeps its text.
CommandResult from(const Result<void>& r) { return r ? null_result() : failed(r.error()); }

// The three steps of "open" run in one main-thread job, so that two overlapping commands
// cannot both find no floating window and both build one.
CommandResult open_floating(App& app, const std::string& route) {
  // An open floating window is reused and sent to the new route. If navigation fails, the command
  // fails before the window is unminimized or shown.
  if (auto floating = app.window("floating")) {
    if (auto r = floating->navigate(std::string(kTrustedOrigin) + route); !r)
      return failed(r.error());
    // Brought back into view, but not focused: the floating player never takes the focus.
    (void)floating->unminimize();
    (void)floating->show();
    return null_result();
  }
  auto created = create_player_window(app, "floating", route);
  if (!created) return failed(created.error());
  (void)created.value()->show();
  return null_result();
}

// Runs as one main-thread job. An existing "main" is told the room by a page command, so for
// "/two%20words" it receives "room:two%20words"; a new one is opened at the path directly. The
// floating window is closed last, so any failure before that leaves the player open.
CommandResult return_to_main(App& app, const WindowPtr& caller, const std::string& path) {
  if (WindowPtr main = app.window("main")) {
    (void)main->unminimize();
    if (auto r = main->show(); !r) return failed(r.error());
    if (auto r = main->set_focus(); !r) return failed(r.error());
    send_page_command(*main, room_command(path));
  } else if (auto created = create_player_window(app, "main", path); !created) {
    return failed(created.error());
  }
  // The command may also come from "main" itself, in which case the floating window is looked up
  // by label. Having none to close is no failure.
  if (caller->label() == "floating")
    (void)caller->close();
  else if (auto floating = app.window("floating"))
    (void)floating->close();
  return null_result();
}

// One command's task: its arguments first, then its body (which runs the gate), then the
// answer to the page. Nothing thrown leaves the task unanswered.
template <class Args, class Body>
boost::asio::awaitable<void> command_task(Invocation inv, Result<Args> (*extract)(Invocation&),
                                          Body body) {
  // `inv` is held by value in the coroutine frame, so the reference given to `extract` is valid
  // however long the task lives.
  auto args = extract(inv);
  if (!args) {
    // With bad arguments the body is never created, so this is the only answer.
    inv.reply->answer(failed(args.error()));
    co_return;
  }
  WindowPtr window = inv.window;
  Args extracted = std::move(args).value();
  // Calling `body` only creates a suspended awaitable. Its code runs when answer_command awaits
  // it, inside that function's try block.
  co_await answer_command(inv.reply, body(window, std::move(extracted)));
}

}  // namespace

// The action's text isn't compared with the known names here; `floating` does that after its gate.
// An absent room id also passes, because only "open" needs one.
Result<FloatingArgs> floating_args(Invocation& inv) {
  framework::Args a(inv);
  auto action = a.text("action");
  if (!action) return framework::Failure{action.error()};
  auto room = a.optional_text("roomId");
  if (!room) return framework::Failure{room.error()};
  return FloatingArgs{std::move(action).value(), std::move(room).value()};
}

Result<bool> window_theme_args(Invocation& inv) { return framework::Args(inv).boolean("dark"); }

// The argument is taken as raw JSON because read_window_action accepts both a string and an
// object. Its error text is then wrapped as a failure of the "action" argument.
Result<WindowAction> window_action_args(Invocation& inv) {
  framework::Args a(inv);
  auto raw = a.any("action");
  if (!raw) return framework::Failure{raw.error()};
  auto action = read_window_action(raw.value());
  if (!action) return a.invalid("action", action.error());
  return action;
}

boost::asio::awaitable<void> answer_command(framework::ReplyPtr reply,
                                            boost::asio::awaitable<CommandResult> body) {
  // Only a starting value: the await or one of the handlers replaces it.
  CommandResult result = null_result();
  try {
    result = co_await std::move(body);
  } catch (const std::exception& e) {
    result = failed(std::string("the command failed: ") + e.what());
  } catch (...) {
    result = failed("the command failed");
  }
  // Outside the try block, so that an exception from answering isn't mistaken for a failure of the
  // body and answered a second time.
  reply->answer(result);
}

namespace {

// The answer of one main-thread job, or what it threw, carried back to the awaiting task by
// the framework's hand-off.
template <class R>
boost::asio::awaitable<R> on_main(App& app, std::function<R()> job) {
  co_return co_await app.run_on_main(std::move(job));
}

}  // namespace

// Not a coroutine itself: the job is moved into on_main's frame at the call, while `app` stays a
// reference and must outlive the wait.
boost::asio::awaitable<CommandResult> main_job(App& app, std::function<CommandResult()> job) {
  return on_main(app, std::move(job));
}

namespace {

// True when the window manager granted the state, false when it never did.
boost::asio::awaitable<Result<bool>> change_state(WindowPtr window, StateRequest request) {
  // The callback and this frame share the box, and the callback overwrites the initial false
  // before the task resumes.
  auto box = std::make_shared<Result<bool>>(false);
  co_await request_there(window, request, box);
  co_return std::move(*box);
}

}  // namespace

// Each known action prepares a closure, and a single hand-off at the end runs it. Bad input
// returns earlier, so on_main never gets an empty function.
boost::asio::awaitable<CommandResult> floating(App& app, WindowPtr window, FloatingArgs args) {
  if (auto g = check_trusted_origin(*window); !g) co_return failed(g.error());
  std::function<CommandResult()> job;
  if (args.action == "open") {
    // An absent id fails here and an empty one in floating_route, both with the same text.
    if (!args.room_id) co_return failed(std::string(kRoomRequired));
    auto route = floating_route(*args.room_id);
    if (!route) co_return failed(route.error());
    const std::string path = route.value();
    job = [&app, path] { return open_floating(app, path); };
  } else if (args.action == "close") {
    // Closing when no floating window exists answers null, so a repeated "close" succeeds.
    job = [&app] {
      auto floating = app.window("floating");
      return floating ? from(floating->close()) : null_result();
    };
  } else if (args.action == "return") {
    // The room to return to is read from the calling page's own URL, not from an argument.
    auto url = window->url();
    if (!url) co_return failed(url.error());
    const std::string path = url_path(url.value());
    job = [&app, window, path] { return return_to_main(app, window, path); };
  } else {
    co_return failed(std::string(kUnknownFloatingAction));
  }
  auto result = co_await on_main(app, std::move(job));
  co_return result;
}

// Any window that passes the gate sets its own theme; only "main" also changes its background and
// the tray page. Those extra steps are best effort, and the answer depends on set_dark_theme
// alone.
boost::asio::awaitable<CommandResult> window_theme(WindowPtr window, bool dark) {
  if (auto g = check_trusted_origin(*window); !g) co_return failed(g.error());
  App& app = window->app();
  std::function<CommandResult()> job = [&app, window, dark] {
    if (window->label() == "main") {
      (void)window->set_background(dark ? kDarkBackground : kLightBackground);
      if (auto tray = app.window("tray")) (void)tray->evaluate_script(tray_theme_script(dark));
    }
    return from(window->set_dark_theme(dark));
  };
  auto result = co_await on_main(app, std::move(job));
  co_return result;
}

// Has no gate of its own: window_action checks the origin and the label before calling it.
boost::asio::awaitable<CommandResult> apply_window_action(WindowAction action, WindowPtr window) {
  App& app = window->app();
  if (action == WindowAction::Drag) {
    std::function<CommandResult()> job = [window] { return from(window->start_dragging()); };
    auto result = co_await on_main(app, std::move(job));
    co_return result;
  }
  const bool fullscreen_action =
      action == WindowAction::EnterCinema || action == WindowAction::ExitCinema;
  // Cinema actions ask about fullscreen, the toggle about maximized.
  std::function<Result<bool>()> query = [window, fullscreen_action] {
    return fullscreen_action ? window->fullscreen_state() : window->maximized_state();
  };
  auto state = co_await on_main(app, std::move(query));
  if (!state) co_return failed(state.error());
  // This default serves ExitCinema, which asks to leave fullscreen whatever the queried state was.
  // The toggle picks the opposite of its state: maximized true gives Unmaximize.
  StateRequest request = StateRequest::Unfullscreen;
  if (action == WindowAction::ToggleMaximize)
    request = state.value() ? StateRequest::Unmaximize : StateRequest::Maximize;
  else if (action == WindowAction::EnterCinema) {
    // Already fullscreen: nothing changes, and the page learns it did not switch.
    if (state.value()) co_return Json(false);
    request = StateRequest::Fullscreen;
  }
  auto changed = co_await change_state(window, request);
  if (!changed) co_return failed(changed.error());
  // A window manager that never grants fullscreen leaves the page nothing to undo.
  if (action == WindowAction::EnterCinema) co_return Json(changed.value());
  // For the toggle and "exit-cinema" a change that was never granted still answers null; only an
  // error fails them.
  co_return null_result();
}

// The origin is checked before the label, so a window such as "tray" learns that the action is
// unavailable only after passing the gate.
boost::asio::awaitable<CommandResult> window_action(WindowPtr window, WindowAction action) {
  if (auto g = check_trusted_origin(*window); !g) co_return failed(g.error());
  if (!accepts_window_action(window->label())) co_return failed(std::string(kActionUnavailable));
  auto result = co_await apply_window_action(action, window);
  co_return result;
}

// `inv` is moved from only when a name matches; on false it is untouched and the caller can still
// use it.
bool route_command(Invocation& inv) {
  // Taken before the move below, which may leave `inv.window` empty.
  App& app = inv.window->app();
  boost::asio::awaitable<void> task;
  if (inv.name == "floating") {
    task = command_task(std::move(inv), &floating_args, [&app](WindowPtr w, FloatingArgs a) {
      return floating(app, std::move(w), std::move(a));
    });
  } else if (inv.name == "window_theme") {
    task = command_task(std::move(inv), &window_theme_args, &window_theme);
  } else if (inv.name == "window_action") {
    task = command_task(std::move(inv), &window_action_args, &window_action);
  } else {
    return false;
  }
  // Detached: nobody receives the task's result, so the page hears of it only through the reply.
  boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::detached);
  return true;
}

}  // namespace orvo_desktop::controls
