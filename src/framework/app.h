#pragma once
// The application object: the GTK main loop on the main thread, the shared asynchronous
// runtime, managed state looked up by type, windows by label, and the handlers the
// application registers (commands, window events, menu events, run events, set-up).
#include <any>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/acl.h"
#include "framework/menu.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace orvo_desktop::framework {

// The page's promise for one command call. Resolve or reject once, from any thread; a reply
// dropped unanswered leaves the page's promise pending, as a declined command does.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve_json_text(std::string json_text) = 0;
  virtual void reject(const Json& error) = 0;
  void resolve(const Json& value);
  void answer(const CommandResult& result);
  // For results whose member order is part of their form: written as built, not sorted.
  void answer(const Result<nlohmann::ordered_json>& result);
};
using ReplyPtr = std::shared_ptr<Reply>;

struct Invocation {
  std::string name;
  Json args;              // always an object
  std::string args_text;  // the page's text of it, for values whose member order matters
  WindowPtr window;
  ReplyPtr reply;
  // The channels of the document that sent the message, taken when it arrived.
  std::shared_ptr<ChannelSink> document;
};

enum class WindowEventKind { Focused, Moved, Resized, CloseRequested, Destroyed, ThemeChanged };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind;
  std::optional<int> exit_code;  // ExitRequested: none when the last window went away
  bool prevent_exit = false;     // set by the callback; honoured only without an exit code
};

struct Image {
  std::span<const unsigned char> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<Image> default_window_icon;
  AccessTable access;
  // The package identity the framework reports, and the plugins' settings by plugin name.
  std::string package_name;
  std::string package_version;
  std::map<std::string, Json> plugins;
};

class App {
 public:
  using CommandHandler = std::function<bool(Invocation&)>;
  using WindowEventHandler = std::function<void(WebviewWindow&, const WindowEvent&)>;
  using MenuEventHandler = std::function<void(App&, const std::string& id)>;
  using RunEventHandler = std::function<void(App&, RunEvent&)>;
  using SetupHook = std::function<Result<void>(App&)>;
  using SecondInstanceHandler =
      std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

  App(Runtime& runtime, std::vector<std::string> argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- assembly (before build) ---
  void single_instance(SecondInstanceHandler handler) { second_instance_ = std::move(handler); }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  void on_menu_event(MenuEventHandler h) { menu_handler_ = std::move(h); }
  void on_command(CommandHandler h) { command_handler_ = std::move(h); }
  // A command that reads its own argument text, to a depth of its choosing, and is handed
  // arguments nested past the limit every other command refuses.
  void reads_deep_arguments(std::string command) {
    deep_argument_commands_.push_back(std::move(command));
  }
  void on_window_event(WindowEventHandler h) { window_handler_ = std::move(h); }
  void setup(SetupHook h) { setup_ = std::move(h); }
  // Windows whose size, position and state are saved to and restored from the
  // configuration directory (every window whose label is not denied).
  void window_state(std::vector<std::string> deny_labels);

  // Builds the application: the single-instance guard first (a later start hands its
  // command line over here and its own process ends with status 0, with or without a
  // display), then GTK and the shared web context. Fails with a text.
  Result<void> build(AppConfig config);
  // Runs the GTK main loop until exit; returns the exit status. SIGTERM, SIGINT and SIGHUP
  // end it as exit(0) does. Hand-overs of later starts wait until the set-up hook is done.
  int run(RunEventHandler on_run_event);

  // --- running ---
  const AppConfig& config() const { return config_; }
  const std::vector<std::string>& argv() const { return argv_; }
  Runtime& runtime() { return runtime_; }
  boost::asio::any_io_executor executor() { return runtime_.executor(); }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *p;
  }

  // The per-user directories of the application identifier.
  Result<std::string> config_dir() const;
  Result<std::string> data_dir() const;

  WindowPtr window(std::string_view label) const;
  std::vector<WindowPtr> windows() const;
  // Builds a window; any thread (blocks for the main thread's answer when called off it).
  Result<WindowPtr> create_window(WindowSettings settings);
  std::optional<Monitor> primary_monitor() const;
  // The monitor holding a point given in physical pixels; main thread.
  std::optional<Monitor> monitor_at(double x, double y) const;
  // Tunes the shared web context's memory cache for a browser-like window.
  Result<void> set_document_browser_cache();

  // The application menu, shown as a menu bar in every window built with menu_bar set; the
  // previous one, if any, is released. Any thread.
  Result<void> set_menu(MenuPtr menu);
  MenuPtr menu() const;
  // Pops a menu up on a window, at a logical position of its webview or, without one, at the
  // pointer, and returns once the menu has closed. The main loop keeps running meanwhile, and
  // a chosen entry reaches the menu-event handler before this returns. Main thread only.
  Result<void> popup_menu(WebviewWindow& window, const Menu& menu,
                          std::optional<LogicalPosition> at);

  // An explicit exit with a code; never prevented.
  void exit(int code);
  // Exits, then starts the executable at the path resolved at start-up (an installed update
  // lies there) with the same arguments, as a new process.
  void restart();

  bool on_main_thread() const;
  // Posts a job to the main thread.
  void post_main(std::function<void()> job) const;
  // Runs fn on the main thread and hands its result, or the exception it threw, back to the
  // awaiting task. When fn captures anything with a destructor, build the awaitable in its own
  // statement and then co_await it: GCC 12 destroys such a temporary of a co_await
  // expression twice.
  template <class F>
  auto run_on_main(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>>;
  // Runs fn on the main thread and waits for it (for threads that are not tasks).
  template <class F>
  auto run_on_main_blocking(F fn) -> std::invoke_result_t<F>;

  // Called by the framework's windows.
  void dispatch_command(Invocation inv);
  void window_event(WebviewWindow& w, const WindowEvent& e);
  void window_destroyed(const std::string& label);
  void menu_event(const std::string& id);

 private:
  void request_exit(std::optional<int> code);
  void register_window(WindowPtr w);
  Result<void> start_single_instance();
  void watch_exit_signals();
  void hand_over(std::vector<std::string> argv, std::string cwd);
  void finish_setup();
  void load_window_state();
  void save_window_state(WebviewWindow& w);
  void apply_window_state(WebviewWindow& w);
  void schedule_window_state_write();
  void write_window_state_file();

  Runtime& runtime_;
  std::vector<std::string> argv_;
  AppConfig config_;
  std::thread::id main_thread_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowPtr, std::less<>> windows_;

  CommandHandler command_handler_;
  std::vector<std::string> deep_argument_commands_;
  WindowEventHandler window_handler_;
  MenuEventHandler menu_handler_;
  RunEventHandler run_handler_;
  SetupHook setup_;
  SecondInstanceHandler second_instance_;
  // Main thread: hand-overs that arrived before the set-up hook finished, in order.
  bool setup_done_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> early_hand_overs_;

  mutable std::mutex menu_mutex_;
  MenuPtr menu_;

  std::vector<std::string> window_state_deny_;
  bool window_state_enabled_ = false;
  Json window_state_;                // main thread
  unsigned window_state_timer_ = 0;  // the pending settled-geometry write, main thread

  struct Gtk;
  std::unique_ptr<Gtk> gtk_;
  int exit_code_ = 0;
  bool restart_ = false;
  bool running_ = false;
  friend class WebviewWindow;
};

namespace detail {

// Stands in for the value when the main thread's job threw: the handler sees the exception
// first and never converts this.
template <class R>
struct ValueNotGiven {
  operator R() const { std::terminate(); }
};

// The completion of a hand-off: the job's exception, then its result if it has one.
template <class R>
struct HandoffSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct HandoffSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Not a coroutine: the callable goes straight into the shared hand-off state, never into a
// coroutine frame or a temporary of a co_await expression, whose destruction some compilers
// get wrong for captures with destructors.
template <class F>
auto App::run_on_main(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Signature = typename detail::HandoffSignature<R>::type;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      [this](auto handler, F job) {
        using Handler = decltype(handler);
        struct Handoff {
          F job;
          Handler handler;
        };
        auto state = std::make_shared<Handoff>(Handoff{std::move(job), std::move(handler)});
        post_main([state] {
          // The job's exception goes to the awaiting task; nothing escapes to the main loop.
          std::exception_ptr error;
          std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value;
          try {
            if constexpr (std::is_void_v<R>) {
              state->job();
            } else {
              value.emplace(state->job());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(state->handler);
          boost::asio::post(ex, [state, error, value = std::move(value)]() mutable {
            // Resuming the task may end it; the handler must not outlive that inside `state`.
            Handler handler = std::move(state->handler);
            state.reset();
            if constexpr (std::is_void_v<R>) {
              std::move(handler)(error);
            } else if (error) {
              std::move(handler)(error, detail::ValueNotGiven<R>{});
            } else {
              std::move(handler)(std::exception_ptr(), std::move(*value));
            }
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

template <class F>
auto App::run_on_main_blocking(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> out;
  post_main([&] {
    // Caught here and rethrown to the waiting thread, which would otherwise wait forever.
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

}  // namespace orvo_desktop::framework
