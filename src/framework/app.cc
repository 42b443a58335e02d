#include "framework/app.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "framework/descriptors.h"
#include "framework/gtk_impl.h"
#include "framework/guarded.h"
#include "framework/json_depth.h"
#include "framework/paths.h"

namespace orvo_desktop::framework {
namespace {

constexpr const char* kBusPath = "/app/orvo/desktop/SingleInstance";
constexpr const char* kBusInterface = "app.orvo.desktop.SingleInstance";
constexpr const char* kBusIntrospection =
    "<node><interface name='app.orvo.desktop.SingleInstance'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kWindowStateFile = ".window-state.json";
// A few windows' sizes and flags; anything much larger is not a file this program wrote.
constexpr std::size_t kMaxWindowStateBytes = 64 * 1024;
// How long a window's geometry must stay still before it is written: a drag or a resize
// sends a stream of changes, and one write after it ends is enough.
constexpr guint kWindowStateSettleMs = 500;

// The cookie database is created here, empty and for this user only, before the web context
// opens it: the database engine gives the files it makes beside it the same mode. A file an
// earlier version left readable is narrowed.
void prepare_private_database(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    make_existing_file_private(file + suffix);
}

// The window icon at the sizes docks, switchers and title bars ask for. The toolkit sends
// the whole list to the window manager in one property and silently leaves out an icon that
// does not fit its limit for one (a 512-pixel square does not), so the largest is 256.
constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

GList* window_icon_list(const Image& icon) {
  // Wraps the image's pixels without a copy; only the scaled copies outlive this call.
  GdkPixbuf* source = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  const int longest = static_cast<int>(std::max(icon.width, icon.height));
  GList* list = nullptr;
  for (int size : kWindowIconSizes) {
    // Never enlarged: a blurred larger copy tells a dock nothing the original does not.
    if (size > longest && list) break;
    const int width = std::max(1, static_cast<int>(icon.width) * size / longest);
    const int height = std::max(1, static_cast<int>(icon.height) * size / longest);
    if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR))
      list = g_list_append(list, scaled);
  }
  g_object_unref(source);
  return list;
}

}  // namespace

struct App::Gtk {
  WebKitWebContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  GDBusNodeInfo* introspection = nullptr;
  GMainLoop* loop = nullptr;
};

App::App(Runtime& runtime, std::vector<std::string> argv)
    : runtime_(runtime),
      argv_(std::move(argv)),
      main_thread_(std::this_thread::get_id()),
      gtk_(std::make_unique<Gtk>()) {}

App::~App() = default;

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::post_main(std::function<void()> job) const {
  // Always queued, even on the main thread: a job posted before the loop runs (the set-up
  // hook) must run inside it, so that it can end the loop.
  auto* boxed = new std::function<void()>(std::move(job));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        guarded("a main-loop job", [data] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void App::window_state(std::vector<std::string> deny_labels) {
  window_state_enabled_ = true;
  window_state_deny_ = std::move(deny_labels);
}

Result<std::string> App::config_dir() const {
  auto base = user_config_dir();
  if (!base) return Failure{base.error()};
  return (base.value() / config_.identifier).string();
}

Result<std::string> App::data_dir() const {
  auto base = user_data_dir();
  if (!base) return Failure{base.error()};
  return (base.value() / config_.identifier).string();
}

Result<void> App::build(AppConfig config) {
  config_ = std::move(config);
  // The hand-over needs only the session bus: a later start from a script or a URL handler
  // without a display still reaches the running instance.
  if (second_instance_) {
    auto r = start_single_instance();
    if (!r) return r;
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  watch_exit_signals();
  if (config_.default_window_icon &&
      config_.default_window_icon->rgba.size() == std::size_t{config_.default_window_icon->width} *
                                                      config_.default_window_icon->height * 4) {
    GList* icons = window_icon_list(*config_.default_window_icon);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  // One web context for all windows, its data kept under the application's own directories,
  // which only this user can enter: they hold the session cookie and the page caches.
  auto data_result = data_dir();
  if (!data_result) return Failure{data_result.error()};
  const std::string data = data_result.value();
  const std::string cache = std::string(g_get_user_cache_dir()) + "/" + config_.identifier;
  (void)make_private_dir(data);
  (void)make_private_dir(cache);
  if (auto config_result = config_dir()) make_existing_dir_private(config_result.value());
  prepare_private_database(data + "/cookies.sqlite");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  gtk_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The web engine has opened descriptors of its own by now, some without close-on-exec.
  mark_descriptors_close_on_exec();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(gtk_->context),
                                               (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  if (window_state_enabled_) load_window_state();
  return {};
}

Result<void> App::start_single_instance() {
  GError* err = nullptr;
  gtk_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!gtk_->bus) {
    // Without a session bus there is no one to hand over to: run as the first instance.
    g_clear_error(&err);
    return {};
  }
  // The object is there before the name is ours, so that a later start that finds the name
  // always finds the method too. Calls are dispatched by the main loop once it runs.
  gtk_->introspection = g_dbus_node_info_new_for_xml(kBusIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        guarded("a hand-over from a later start", [&] {
          auto* app = static_cast<App*>(data);
          if (std::strcmp(method, "ExecuteCallback") != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
            return;
          }
          GVariantIter* iter = nullptr;
          const gchar* cwd = nullptr;
          g_variant_get(params, "(as&s)", &iter, &cwd);
          std::vector<std::string> argv;
          const gchar* arg = nullptr;
          while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
          g_variant_iter_free(iter);
          std::string dir = cwd ? cwd : "";
          g_dbus_method_invocation_return_value(invocation, nullptr);
          app->hand_over(std::move(argv), std::move(dir));
        });
      },
      nullptr,
      nullptr,
      {}};
  gtk_->registration = g_dbus_connection_register_object(
      gtk_->bus, kBusPath, gtk_->introspection->interfaces[0], &vtable, this, nullptr, &err);
  if (!gtk_->registration) {
    std::string text = err ? err->message : "object registration failed";
    g_clear_error(&err);
    return fail(text);
  }
  GVariant* r = g_dbus_connection_call_sync(
      gtk_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", config_.identifier.c_str(), 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) {
    std::string text = err ? err->message : "name request failed";
    g_clear_error(&err);
    return fail(text);
  }
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  if (answer == 1 || answer == 4) return {};  // primary owner (or already ours)

  // Another instance runs: hand it our command line and working directory, then end.
  g_dbus_connection_unregister_object(gtk_->bus, gtk_->registration);
  gtk_->registration = 0;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : argv_) g_variant_builder_add(&b, "s", a.c_str());
  char* cwd = g_get_current_dir();
  GVariant* ok = g_dbus_connection_call_sync(
      gtk_->bus, config_.identifier.c_str(), kBusPath, kBusInterface, "ExecuteCallback",
      g_variant_new("(ass)", &b, cwd), nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  g_free(cwd);
  if (!ok) {
    std::string text = err ? err->message : "hand-over failed";
    g_clear_error(&err);
    return fail(text);
  }
  g_variant_unref(ok);
  g_dbus_connection_flush_sync(gtk_->bus, nullptr, nullptr);
  std::fflush(nullptr);
  _exit(0);
}

void App::hand_over(std::vector<std::string> argv, std::string cwd) {
  // A later start that comes while the set-up hook has yet to run (or is running) would
  // otherwise open "main" before the hook does, and the hook's own "main" would then fail.
  if (!setup_done_) {
    early_hand_overs_.emplace_back(std::move(argv), std::move(cwd));
    return;
  }
  if (second_instance_) second_instance_(*this, std::move(argv), std::move(cwd));
}

void App::finish_setup() {
  setup_done_ = true;
  auto waiting = std::move(early_hand_overs_);
  early_hand_overs_.clear();
  for (auto& [argv, cwd] : waiting) hand_over(std::move(argv), std::move(cwd));
}

void App::watch_exit_signals() {
  // Logout, shutdown and Ctrl+C end the application as its own quit does: on the main loop,
  // with status 0, the window state written and the exit handlers run.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          guarded("the exit on a signal", [data] { static_cast<App*>(data)->request_exit(0); });
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

namespace {

// Starts `path` with `argv` once this process has ended: the child waits for the end of a
// pipe whose other end only this process holds, so the new instance finds the port, the
// single-instance name and the launcher socket free. Only async-signal-safe calls run
// between fork and exec.
void start_after_exit(const std::filesystem::path& path, std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    if (fds[0] != 3 && dup2(fds[0], 3) < 0) _exit(127);
    // Nothing of this process stays open in the child: not the sockets, not the pipe's
    // write end (the child would wait for itself).
    close_range(4, ~0U, 0);
    char c;
    while (read(3, &c, 1) < 0 && errno == EINTR) {
    }
    close(3);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  close(fds[0]);
  // The write end stays open until this process ends.
}

}  // namespace

int App::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  gtk_->loop = g_main_loop_new(nullptr, FALSE);
  running_ = true;
  post_main([this] {
    RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
    if (run_handler_) run_handler_(*this, ready);
    if (setup_) {
      auto r = setup_(*this);
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        exit_code_ = 1;
        g_main_loop_quit(gtk_->loop);
        return;
      }
    }
    finish_setup();
  });
  g_main_loop_run(gtk_->loop);
  running_ = false;
  RunEvent last{RunEvent::Kind::Exit, exit_code_, false};
  if (run_handler_) run_handler_(*this, last);
  if (window_state_enabled_) {
    // The windows still open at an exit keep their last geometry for the next start.
    for (const auto& w : windows()) save_window_state(*w);
    write_window_state_file();
  }
  if (restart_ && !argv_.empty()) {
    // The path resolved at start-up: after an update it names the new file, while
    // /proc/self/exe still names the one this process was started from.
    if (auto exe = executable_path()) start_after_exit(exe.value(), argv_);
  }
  return exit_code_;
}

void App::request_exit(std::optional<int> code) {
  RunEvent ev{RunEvent::Kind::ExitRequested, code, false};
  if (run_handler_) run_handler_(*this, ev);
  if (ev.prevent_exit && !code) return;
  exit_code_ = code.value_or(0);
  if (gtk_->loop) g_main_loop_quit(gtk_->loop);
}

void App::exit(int code) {
  post_main([this, code] { request_exit(code); });
}

void App::restart() {
  post_main([this] {
    restart_ = true;
    request_exit(0);
  });
}

WindowPtr App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<WindowPtr> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

Result<WindowPtr> App::create_window(WindowSettings settings) {
  if (!on_main_thread())
    return run_on_main_blocking(
        [this, s = std::move(settings)]() mutable { return create_window(std::move(s)); });
  if (window(settings.label))
    return fail("a window with the label `" + settings.label + "` already exists");
  // A new view may start a web process, which inherits whatever is not close-on-exec.
  mark_descriptors_close_on_exec();
  auto built = build_webview_window(*this, std::move(settings), gtk_->context);
  if (!built) return built;
  WindowPtr w = built.value();
  {
    std::lock_guard lock(windows_mutex_);
    windows_[w->label()] = w;
  }
  apply_window_state(*w);
  realize_webview_window(*w);
  return w;
}

void App::window_event(WebviewWindow& w, const WindowEvent& e) {
  if (e.kind == WindowEventKind::Resized && window_state_enabled_) {
    save_window_state(w);
    schedule_window_state_write();
  }
  if (window_handler_) window_handler_(w, e);
}

void App::window_destroyed(const std::string& label) {
  WindowPtr keep;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      keep = it->second;
      windows_.erase(it);
    }
  }
  if (keep && window_handler_) window_handler_(*keep, {WindowEventKind::Destroyed, false});
  if (window_state_enabled_) write_window_state_file();
  bool none_left;
  {
    std::lock_guard lock(windows_mutex_);
    none_left = windows_.empty();
  }
  if (none_left && running_) request_exit(std::nullopt);
}

void App::menu_event(const std::string& id) {
  if (menu_handler_) menu_handler_(*this, id);
}

void App::dispatch_command(Invocation inv) {
  const auto url = inv.window->url();
  if (!url || !config_.access.allowed(inv.name, inv.window->label(), url.value())) {
    inv.reply->reject(AccessTable::refusal(inv.name));
    return;
  }
  const bool reads_deep = std::find(deep_argument_commands_.begin(), deep_argument_commands_.end(),
                                    inv.name) != deep_argument_commands_.end();
  if (!reads_deep && json_nests_deeper_than(inv.args_text, kMaxArgumentDepth)) {
    inv.reply->reject("invalid args for command `" + inv.name + "`: nested deeper than " +
                      std::to_string(kMaxArgumentDepth) + " levels");
    return;
  }
  const std::string name = inv.name;
  auto reply = inv.reply;
  if (!command_handler_ || !command_handler_(inv)) reply->reject("command " + name + " not found");
}

Result<void> App::set_document_browser_cache() {
  return run_on_main_blocking([this]() -> Result<void> {
    if (!gtk_->context) return fail("the web context is gone");
    webkit_web_context_set_cache_model(gtk_->context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    return {};
  });
}

namespace {

Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  out.scale_factor = scale;
  out.geometry = {g.x * scale, g.y * scale, g.width * scale, g.height * scale};
  out.work_area = {wa.x * scale, wa.y * scale, wa.width * scale, wa.height * scale};
  return out;
}

}  // namespace

std::optional<Monitor> App::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::optional<Monitor> App::monitor_at(double x, double y) const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    const Monitor out = monitor_of(m);
    const auto& g = out.geometry;
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- window state

void App::load_window_state() {
  auto dir = config_dir();
  if (!dir) return;
  auto text = read_small_file(dir.value() + "/" + kWindowStateFile, kMaxWindowStateBytes);
  if (!text) return;
  window_state_ = Json::parse(*text, nullptr, false);
  if (!window_state_.is_object()) window_state_ = Json::object();
}

void App::apply_window_state(WebviewWindow& w) {
  if (!window_state_enabled_) return;
  for (const auto& d : window_state_deny_)
    if (d == w.label()) return;
  if (!window_state_.is_object() || !window_state_.contains(w.label())) return;
  const Json& s = window_state_[w.label()];
  if (!s.is_object()) return;
  auto& impl = w.impl();
  auto num = [&](const char* k) -> std::optional<int> {
    if (!s.contains(k) || !s[k].is_number_integer()) return std::nullopt;
    return s[k].get<int>();
  };
  auto flag = [&](const char* k) { return s.contains(k) && s[k].is_boolean() && s[k].get<bool>(); };
  if (auto wd = num("width"), ht = num("height"); wd && ht && *wd > 0 && *ht > 0)
    gtk_window_set_default_size(impl.window, *wd, *ht);
  if (auto x = num("x"), y = num("y"); x && y) gtk_window_move(impl.window, *x, *y);
  if (s.contains("decorations") && s["decorations"].is_boolean())
    gtk_window_set_decorated(impl.window, s["decorations"].get<bool>());
  if (flag("maximized")) gtk_window_maximize(impl.window);
  if (flag("fullscreen")) gtk_window_fullscreen(impl.window);
}

void App::save_window_state(WebviewWindow& w) {
  for (const auto& d : window_state_deny_)
    if (d == w.label()) return;
  auto& impl = w.impl();
  if (!impl.window) return;
  if (!window_state_.is_object()) window_state_ = Json::object();
  Json entry = window_state_.value(w.label(), Json::object());
  // Size and position describe the normal window, so a maximized or full-screen window
  // keeps the geometry it returns to.
  if (!impl.maximized && !impl.fullscreen) {
    int x = 0, y = 0, wd = 0, ht = 0;
    gtk_window_get_position(impl.window, &x, &y);
    gtk_window_get_size(impl.window, &wd, &ht);
    entry["x"] = x;
    entry["y"] = y;
    entry["width"] = wd;
    entry["height"] = ht;
  }
  entry["maximized"] = impl.maximized;
  entry["fullscreen"] = impl.fullscreen;
  entry["decorations"] = static_cast<bool>(gtk_window_get_decorated(impl.window));
  window_state_[w.label()] = entry;
}

void App::schedule_window_state_write() {
  if (window_state_timer_ != 0) g_source_remove(window_state_timer_);
  window_state_timer_ = g_timeout_add(
      kWindowStateSettleMs,
      +[](gpointer data) -> gboolean {
        guarded("writing the window state", [data] {
          auto* app = static_cast<App*>(data);
          app->window_state_timer_ = 0;
          app->write_window_state_file();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

void App::write_window_state_file() {
  if (window_state_timer_ != 0) {
    g_source_remove(window_state_timer_);
    window_state_timer_ = 0;
  }
  auto dir = config_dir();
  if (!dir || !window_state_.is_object() || window_state_.empty()) return;
  if (!make_private_dir(dir.value())) return;
  (void)write_file_replacing(dir.value() + "/" + kWindowStateFile,
                             window_state_.dump(-1, ' ', false, Json::error_handler_t::replace),
                             0600);
}

}  // namespace orvo_desktop::framework
