// The command router: picks a page command by name, extracts its arguments, runs its gate
// and its body, and answers the page.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cast/cast.h"
#include "controls/commands.h"
#include "framework/args.h"
#include "launcher/listener.h"
#include "main/app_state.h"
#include "main/menus.h"
#include "main/now_playing.h"
#include "main/policy.h"
#include "main/settings.h"
#include "main/shell.h"
#include "main/wiring.h"
#include "tray/tray.h"
#include "updates/app_updates.h"

namespace orvo_desktop {
using framework::App;
using framework::Args;
using framework::CommandResult;
using framework::Invocation;
using framework::Json;

namespace {

// Extracts one argument, or answers the page with the invalid-argument failure and leaves
// the command the way `out` says (return, co_return).
#define ORVO_ARG_OR(out, var, expr)     \
  auto var##_r = (expr);                \
  if (!var##_r) {                       \
    inv.reply->reject(var##_r.error()); \
    out;                                \
  }                                     \
  auto var = std::move(var##_r).value()
// For handlers that return void. Both macros expect a variable named inv in scope and expand to
// several statements, so they cannot stand under an if without braces.
#define ORVO_ARG(var, expr) ORVO_ARG_OR(return, var, expr)

framework::Result<void> gate(const Invocation& inv) { return check_trusted_origin(*inv.window); }

// Copies inv.window instead of capturing inv, so the callable does not depend on inv staying in
// place. The command body that receives it decides when the check runs.
std::function<framework::Result<void>()> gate_fn(const Invocation& inv) {
  return [w = inv.window] { return check_trusted_origin(*w); };
}

void answer(const Invocation& inv, const CommandResult& r) { inv.reply->answer(r); }

// ---- synchronous commands (main thread) ----

void cmd_accessibility(Invocation& inv) {
  answer(inv, accessibility(gate_fn(inv), system_opener()));
}

void cmd_open_external(Invocation& inv) {
  Args a(inv);
  ORVO_ARG(url, a.text("url"));
  // The url was extracted first, so a bad argument is reported before the origin check, which
  // open_external runs as its first step.
  answer(inv, open_external(gate_fn(inv), system_opener(), url));
}

void cmd_now_playing(Invocation& inv) {
  Args a(inv);
  ORVO_ARG(raw, a.record("state"));
  auto state = read_now_playing(raw);
  if (!state) {
    // read_now_playing only says what did not fit; a.invalid ties that text to the argument
    // "state".
    inv.reply->reject(a.invalid("state", state.error()).text);
    return;
  }
  auto& app = inv.window->app();
  // The callback holds app by reference and runs inside now_playing when the stored report
  // changed, so a repeated equal report refreshes neither menu nor tray.
  answer(inv, now_playing(gate_fn(inv), inv.window->label(), state.value(),
                          app.state<NowPlayingStates>(), [&app] {
                            refresh_app_menu(app);
                            refresh_tray(app);
                          }));
}

// The Settings object goes to the page with its keys in their fixed order, as in the file.
void answer_settings(const Invocation& inv, const CommandResult& r) {
  if (!r.ok() || !r.value().is_object()) {
    answer(inv, r);
    return;
  }
  const Json& v = r.value();
  // Goes back through the struct because settings_json_text fixes the key order. A missing key
  // takes the default given here: true for trayIcon, false for the other three. A new setting has
  // to be copied here too, or it will not reach the page.
  Settings s;
  s.default_player = v.value("defaultPlayer", false);
  s.open_at_login = v.value("openAtLogin", false);
  s.media_keys_trusted = v.value("mediaKeysTrusted", false);
  s.tray_icon = v.value("trayIcon", true);
  inv.reply->resolve_json_text(settings_json_text(s));
}

void cmd_settings(Invocation& inv) {
  auto& app = inv.window->app();
  if (auto g = gate(inv); !g) {
    inv.reply->reject(g.error());
    return;
  }
  answer_settings(inv, settings(app.state<SettingsState>()));
}

void cmd_update_settings(Invocation& inv) {
  auto& app = inv.window->app();
  Args a(inv);
  ORVO_ARG(patch, a.any("patch"));
  // A malformed call is rejected before the gate, but no setting changes until the gate has
  // passed, since update_settings and its effects come after it.
  if (auto g = gate(inv); !g) {
    inv.reply->reject(g.error());
    return;
  }
  answer_settings(inv, update_settings(app.state<SettingsState>(), patch, settings_effects(app)));
}

// The task commands: each runs on the runtime, extracts its arguments, then its gate.
boost::asio::awaitable<void> cast_connect_task(framework::Invocation inv) {
  // inv is taken by value, so the coroutine frame owns it while the cast call is awaited, even
  // after invoke_command has returned.
  framework::Args a(inv);
  ORVO_ARG_OR(co_return, device_id, a.text("deviceId"));
  ORVO_ARG_OR(co_return, on_event, a.channel("onEvent"));
  if (auto g = check_trusted_origin(*inv.window); !g) {
    inv.reply->reject(g.error());
    co_return;
  }
  auto& cast = inv.window->app().state<cast::Cast>();
  inv.reply->answer(co_await cast::cast_connect(cast, std::move(device_id), std::move(on_event)));
}

boost::asio::awaitable<void> cast_send_task(framework::Invocation inv) {
  framework::Args a(inv);
  ORVO_ARG_OR(co_return, message, a.text("message"));
  if (auto g = check_trusted_origin(*inv.window); !g) {
    inv.reply->reject(g.error());
    co_return;
  }
  auto& cast = inv.window->app().state<cast::Cast>();
  inv.reply->answer(co_await cast::cast_send(cast, std::move(message)));
}

// desktop_update: its arguments were read; the origin gate, then only "main" may ask.
boost::asio::awaitable<void> desktop_update_task(framework::Invocation inv, updates::Action action,
                                                 std::optional<framework::Channel> on_state) {
  if (auto g = check_trusted_origin(*inv.window); !g) {
    inv.reply->reject(g.error());
    co_return;
  }
  // The origin check looks at the page and not at the window's role; this second test limits
  // updates to "main".
  if (inv.window->label() != "main") {
    inv.reply->reject(std::string(updates::kMainWindowText));
    co_return;
  }
  auto service = inv.window->app().try_state<updates::UpdateService>();
  if (!service) co_return;
  auto result = co_await updates::desktop_update(service, action, std::move(on_state));
  if (result) inv.reply->answer(*result);
}

// The Cast and launcher commands.
bool route_subsystem_command(Invocation& inv) {
  const std::string& name = inv.name;
  App& app = inv.window->app();
  // Returns true even when the gate rejects: the result says that the name was recognised, not
  // that the command succeeded. It captures inv by reference, so it must not be used once inv has
  // been moved into a task.
  auto gated = [&inv](const std::function<framework::CommandResult()>& body) {
    if (auto g = check_trusted_origin(*inv.window); !g)
      inv.reply->reject(g.error());
    else
      inv.reply->answer(body());
    return true;
  };
  if (name == "cast_connect" || name == "cast_send") {
    // The comparison is evaluated before the chosen branch moves inv away. name refers into inv,
    // so neither may be read after this; app was fetched earlier and stays usable.
    auto task =
        name == "cast_connect" ? cast_connect_task(std::move(inv)) : cast_send_task(std::move(inv));
    boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::detached);
    return true;
  }
  if (name == "cast_devices") {
    framework::Args a(inv);
    ORVO_ARG_OR(return true, on_devices, a.channel("onDevices"));
    return gated([&] {
      return cast::cast_devices(app.state<cast::Cast>(), inv.window->label(),
                                std::move(on_devices));
    });
  }
  if (name == "cast_disconnect")
    return gated([&] { return cast::cast_disconnect(app.state<cast::Cast>()); });
  if (name == "cast_stop_discovery")
    return gated(
        [&] { return cast::cast_stop_discovery(app.state<cast::Cast>(), inv.window->label()); });
  if (name == "desktop_update") {
    framework::Args a(inv);
    // Unlike the cast tasks, this command reads its arguments before the task starts, so a bad
    // action is rejected within this call. inv must stay whole until then, as the failure goes
    // through inv.reply.
    ORVO_ARG_OR(return true, action_text, a.text("action"));
    auto action = updates::parse_action(action_text);
    if (!action) {
      // The accepted actions are written out by hand in this text, so it has to follow any change
      // to parse_action.
      inv.reply->reject(a.invalid("action", "unknown variant `" + action_text +
                                                "`, expected one of `connect`, `check`, `install`")
                            .text);
      return true;
    }
    ORVO_ARG_OR(return true, on_state, a.optional_channel("onState"));
    boost::asio::co_spawn(app.executor(),
                          desktop_update_task(std::move(inv), *action, std::move(on_state)),
                          boost::asio::detached);
    return true;
  }
  if (name == "launcher_connect") {
    framework::Args a(inv);
    ORVO_ARG_OR(return true, channel, a.channel("channel"));
    return gated([&] {
      return launcher::launcher_connect(inv.window->label(), app.state<launcher::Launcher>(),
                                        std::move(channel));
    });
  }
  if (name == "launcher_reply") {
    framework::Args a(inv);
    // Arguments are extracted in order and the first bad one answers, so a wrong id hides a wrong
    // reply.
    ORVO_ARG_OR(return true, id, a.u32("id"));
    ORVO_ARG_OR(return true, reply, a.any_ordered("reply"));
    return gated([&] {
      return launcher::launcher_reply(inv.window->label(), app.state<launcher::Launcher>(), id,
                                      std::move(reply));
    });
  }
  return false;
}

// The tray page's commands: arguments first, then the tray's own caller check.
bool route_tray_command(Invocation& inv) {
  const std::string& name = inv.name;
  App& app = inv.window->app();
  // Sends the rejection itself, so callers only skip the body and still return true.
  auto tray_gate = [&inv] {
    auto g = tray::check_tray_caller(*inv.window);
    if (!g) inv.reply->reject(g.error());
    return g.ok();
  };
  if (name == "tray_state") {
    framework::Args a(inv);
    ORVO_ARG_OR(return true, on_state, a.channel("onState"));
    if (tray_gate()) answer(inv, tray::tray_state(*inv.window, std::move(on_state)));
    return true;
  }
  if (name == "tray_resize") {
    framework::Args a(inv);
    ORVO_ARG_OR(return true, height, a.number("height"));
    if (!tray_gate()) return true;
    tray::tray_resize(app, height);
    answer(inv, Json(nullptr));
    return true;
  }
  if (name == "tray_command") {
    framework::Args a(inv);
    ORVO_ARG_OR(return true, command, a.text("command"));
    if (tray_gate()) answer(inv, tray::tray_command(app, command));
    return true;
  }
  return false;
}

}  // namespace

// The routers are asked in turn and the first to know the name takes the command. True means it
// was taken, though it may have been rejected or still be running as a task; false means no router
// knew the name.
bool invoke_command(Invocation& inv) {
  using Handler = void (*)(Invocation&);
  struct Route {
    std::string_view name;
    Handler handler;
  };
  static const Route routes[] = {
      {"accessibility", cmd_accessibility}, {"now_playing", cmd_now_playing},
      {"open_external", cmd_open_external}, {"settings", cmd_settings},
      {"popup_menu", cmd_popup_menu},       {"update_settings", cmd_update_settings},
  };
  for (const auto& r : routes) {
    if (r.name == inv.name) {
      r.handler(inv);
      return true;
    }
  }
  if (controls::route_command(inv)) return true;
  // The short circuit matters: a subsystem command may have moved inv into a task, and then the
  // tray router must not look at it. When route_subsystem_command returns false, it has left inv
  // untouched.
  return route_subsystem_command(inv) || route_tray_command(inv);
}

}  // namespace orvo_desktop
