#pragma once
// Webview windows. Built from a settings record on the main thread; every operation may be
// called from any thread and is carried out on the main thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/channel.h"
#include "framework/result.h"

namespace orvo_desktop::framework {

class App;
class WebviewWindow;
using WindowPtr = std::shared_ptr<WebviewWindow>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};

enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class PageLoadEvent { Started, Finished };

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  std::string user_agent;
  std::string init_script;  // runs in the top frame at every document start, after ours
  std::optional<Rgba> background;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool decorations = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool maximizable = true;
  bool minimizable = true;
  bool resizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool accept_first_mouse = false;
  bool skip_taskbar = false;
  bool transparent = false;
  std::optional<BackgroundThrottling> background_throttling;
  // Shows the application's menu (App::set_menu) as a menu bar above the webview, with its
  // accelerators active in this window.
  bool menu_bar = false;
  // Policies; each runs on the main thread.
  // false: the navigation is dropped. user_gesture: it follows a click or key press (WebKit
  // cannot say whether it is the top document's or a frame's).
  std::function<bool(const std::string& url, bool user_gesture)> on_navigation;
  std::function<void(const std::string& url)> on_new_window;  // a new window is never opened
  std::function<void(WebviewWindow&, PageLoadEvent)> on_page_load;
};

struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  PhysicalRect geometry;   // physical pixels
  PhysicalRect work_area;  // physical pixels
  double scale_factor = 1;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels, outer position, inner size
};

class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
 public:
  ~WebviewWindow();
  const std::string& label() const { return label_; }

  // The webview's current URL; fails once the webview is gone.
  Result<std::string> url() const;
  bool destroyed() const;

  Result<void> navigate(std::string url);
  Result<void> show();
  Result<void> hide();
  Result<void> set_focus();
  Result<void> unminimize();
  Result<void> minimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> set_fullscreen(bool on);
  Result<void> set_background(Rgba colour);
  Result<void> set_size(LogicalSize size);
  Result<void> set_position(LogicalPosition position);
  Result<void> set_always_on_top(bool on);
  Result<void> evaluate_script(std::string script);
  Result<void> close();  // destroys the window

  // Window controls (window_controls.cc). Each may be called from any thread and answers
  // with the main thread's outcome.
  //
  // Begins an interactive move by the window manager from where the pointer is, with the
  // button it holds now; fails when it holds none (the press that asked for the move has
  // already ended, and a move then would follow the pointer until the next click).
  Result<void> start_dragging();
  // Tells the window manager whether this window's decorations take the dark variant of
  // the theme; other windows keep theirs.
  Result<void> set_dark_theme(bool dark);
  enum class StateRequest { Maximize, Unmaximize, Fullscreen, Unfullscreen };
  // Asks the window manager for a state. `done` runs once on the main thread: with true when
  // the window reports the state (at once when it already has it), with false when
  // `patience` has passed without it (a window manager may refuse), or with a failure when
  // the window is gone.
  void request_state(StateRequest request, std::chrono::milliseconds patience,
                     std::function<void(Result<bool>)> done);
  // The maximized and fullscreen states as the window last reported them; fails once the
  // window is gone. Main thread.
  Result<bool> maximized_state() const;
  Result<bool> fullscreen_state() const;

  // State read on the main thread (blocking hand-off from other threads is the caller's).
  bool is_visible() const;
  bool is_maximized() const;
  bool is_fullscreen() const;
  bool is_focused() const;
  std::optional<WindowGeometry> geometry() const;

  App& app() const { return app_; }

  struct Impl;
  // Framework internals; main thread only.
  Impl& impl() { return *impl_; }

 private:
  friend class App;
  friend class DocumentSink;
  friend Result<WindowPtr> build_webview_window(App&, WindowSettings, void* web_context);
  friend void realize_webview_window(WebviewWindow&);
  friend void await_document_ready(WebviewWindow&);
  WebviewWindow(App& app, std::string label);
  Result<void> post(std::function<void(Impl&)> op);
  void run_operations();                       // main thread
  void finish_load(std::uint64_t generation);  // main thread

  App& app_;
  std::string label_;
  mutable std::mutex mutex_;
  std::string url_;  // kept current by the main thread
  bool destroyed_ = false;
  std::unique_ptr<Impl> impl_;  // main thread only
  std::mutex ops_mutex_;
  std::deque<std::function<void(Impl&)>> ops_;  // asked for, not yet run
  bool ops_posted_ = false;
  bool running_operations_ = false;  // main thread only
};

}  // namespace orvo_desktop::framework
