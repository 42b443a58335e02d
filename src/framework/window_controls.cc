// Window controls: interactive moves, the decorations' theme variant, and maximized and
// fullscreen states that a caller can wait for.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <exception>

#include "framework/gtk_impl.h"

namespace orvo_desktop::framework {
namespace {

Failure gone(const std::string& label) { return fail("window " + label + " is gone"); }

// One wait for a state: finished by the matching state event (granted), the time-out (never
// granted: a window manager refuses without a word) or the window's destruction, whichever
// comes first; the other two are then disconnected.
struct StateWait {
  GtkWidget* widget = nullptr;
  bool fullscreen = false;  // else maximized
  bool want = false;
  std::string label;
  std::function<void(Result<bool>)> done;
  gulong state_handler = 0;
  gulong destroy_handler = 0;
  guint timer = 0;

  void finish(Result<bool> outcome) {
    if (state_handler) g_signal_handler_disconnect(widget, state_handler);
    if (destroy_handler) g_signal_handler_disconnect(widget, destroy_handler);
    if (timer) g_source_remove(timer);
    auto callback = std::move(done);
    delete this;
    try {
      callback(std::move(outcome));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window state wait: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "window state wait: unknown exception\n");
    }
  }
};

bool has_state(const WebviewWindow::Impl& i, bool fullscreen) {
  return fullscreen ? i.fullscreen : i.maximized;
}

}  // namespace

Result<void> WebviewWindow::start_dragging() {
  // Off the main thread the method calls itself again over there and blocks for the outcome. The
  // captured shared pointer keeps the window object alive meanwhile.
  if (!app_.on_main_thread())
    return app_.run_on_main_blocking(
        [self = shared_from_this()] { return self->start_dragging(); });
  if (destroyed() || !impl_->window) return gone(label_);
  GtkWidget* widget = GTK_WIDGET(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("there is no pointer to move window " + label_ + " with");
  // The move request takes root window coordinates, so the pointer is queried relative to the root
  // and not to this window.
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  static const struct {
    GdkModifierType mask;
    int button;
  } buttons[] = {{GDK_BUTTON1_MASK, 1},
                 {GDK_BUTTON2_MASK, 2},
                 {GDK_BUTTON3_MASK, 3},
                 {GDK_BUTTON4_MASK, 4},
                 {GDK_BUTTON5_MASK, 5}};
  // The lowest held button wins: with buttons 1 and 3 both down, the mask matches the first entry
  // and the move is tied to button 1.
  for (const auto& b : buttons) {
    if (mask & b.mask) {
      gtk_window_begin_move_drag(impl_->window, b.button, x, y, GDK_CURRENT_TIME);
      return {};
    }
  }
  return fail("no pointer button is held to move window " + label_ + " with");
}

Result<void> WebviewWindow::set_dark_theme(bool dark) {
  if (!app_.on_main_thread())
    return app_.run_on_main_blocking(
        [self = shared_from_this(), dark] { return self->set_dark_theme(dark); });
  if (destroyed() || !impl_->window) return gone(label_);
  GtkWidget* widget = GTK_WIDGET(impl_->window);
  // A window that was never shown has no GdkWindow yet; realizing creates it without showing the
  // window, so the theme can be set before the first show.
  gtk_widget_realize(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return fail("window " + label_ + " has no native window to theme");
#ifdef GDK_WINDOWING_X11
  // Checked at run time as well, because a build with X11 support can still be running on another
  // display backend such as Wayland.
  if (GDK_IS_X11_WINDOW(gdk_window)) {
    // The hint the window manager reads for this window's decorations; no variant is the
    // theme's default, light one.
    gdk_x11_window_set_theme_variant(gdk_window, dark ? const_cast<char*>("dark") : nullptr);
    return {};
  }
#endif
  // Elsewhere the toolkit draws the decorations itself and has only the application-wide
  // preference.
  g_object_set(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme",
               dark ? TRUE : FALSE, nullptr);
  return {};
}

Result<bool> WebviewWindow::maximized_state() const {
  if (destroyed() || !impl_->window) return gone(label_);
  return impl_->maximized;
}

Result<bool> WebviewWindow::fullscreen_state() const {
  if (destroyed() || !impl_->window) return gone(label_);
  return impl_->fullscreen;
}

void WebviewWindow::request_state(StateRequest request, std::chrono::milliseconds patience,
                                  std::function<void(Result<bool>)> done) {
  auto run = [self = shared_from_this(), request, patience, done = std::move(done)]() mutable {
    if (self->destroyed() || !self->impl_->window) {
      done(gone(self->label_));
      return;
    }
    auto& i = *self->impl_;
    const bool fullscreen =
        request == StateRequest::Fullscreen || request == StateRequest::Unfullscreen;
    const bool want = request == StateRequest::Maximize || request == StateRequest::Fullscreen;
    if (has_state(i, fullscreen) == want) {
      done(true);
      return;
    }
    // A window that offers no maximize does not ask for it; it would undo it at once.
    if (request == StateRequest::Maximize && !i.settings.maximizable) {
      done(false);
      return;
    }
    auto* wait = new StateWait;
    wait->widget = GTK_WIDGET(i.window);
    wait->fullscreen = fullscreen;
    wait->want = want;
    wait->label = self->label_;
    wait->done = std::move(done);
    // Connected after the framework's own handler, so the window's state is current here.
    wait->state_handler = g_signal_connect(
        i.window, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
          auto* w = static_cast<StateWait*>(data);
          const GdkWindowState bit =
              w->fullscreen ? GDK_WINDOW_STATE_FULLSCREEN : GDK_WINDOW_STATE_MAXIMIZED;
          if (((e->new_window_state & bit) != 0) == w->want) w->finish(true);
          return FALSE;
        }),
        wait);
    wait->destroy_handler =
        g_signal_connect(i.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                           auto* w = static_cast<StateWait*>(data);
                           w->finish(gone(w->label));
                         }),
                         wait);
    wait->timer = g_timeout_add(
        static_cast<guint>(patience.count()),
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<StateWait*>(data);
          w->timer = 0;  // this source ends by returning G_SOURCE_REMOVE
          w->finish(false);
          return G_SOURCE_REMOVE;
        },
        wait);
    switch (request) {
      case StateRequest::Maximize:
        gtk_window_maximize(i.window);
        break;
      case StateRequest::Unmaximize:
        gtk_window_unmaximize(i.window);
        break;
      case StateRequest::Fullscreen:
        gtk_window_fullscreen(i.window);
        break;
      case StateRequest::Unfullscreen:
        gtk_window_unfullscreen(i.window);
        break;
    }
  };
  if (app_.on_main_thread()) {
    run();
    return;
  }
  // Runs from a main-loop source: nothing may escape it.
  app_.post_main([run = std::move(run)]() mutable {
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window state request: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "window state request: unknown exception\n");
    }
  });
}

}  // namespace orvo_desktop::framework
