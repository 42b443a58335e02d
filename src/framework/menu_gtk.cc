// Menus on GTK: the application menu as a GtkMenuBar above a window's webview with its
// accelerators in a GtkAccelGroup of that window (so they fire while the webview has the
// focus), and popup menus that wait for their "deactivate" in a nested main loop.
#include <atomic>
#include <cstdio>
#include <exception>

#include "framework/gtk_impl.h"
#include "framework/guarded.h"
#include "framework/menu.h"

namespace orvo_desktop::framework {
namespace {

// Accelerators use the syntax of parse_accelerator, which build_entry runs on them.
struct StandardEntry {
  const char* label;
  const char* accelerator;  // nullptr: none
};

StandardEntry standard_entry(StandardItem which) {
  switch (which) {
    case StandardItem::Separator:
      return {"", nullptr};
    case StandardItem::Quit:
      return {"Quit", "CmdOrCtrl+Q"};
    case StandardItem::CloseWindow:
      return {"Close Window", "CmdOrCtrl+W"};
    case StandardItem::Undo:
      return {"Undo", "CmdOrCtrl+Z"};
    case StandardItem::Redo:
      return {"Redo", "Shift+CmdOrCtrl+Z"};
    case StandardItem::Cut:
      return {"Cut", "CmdOrCtrl+X"};
    case StandardItem::Copy:
      return {"Copy", "CmdOrCtrl+C"};
    case StandardItem::Paste:
      return {"Paste", "CmdOrCtrl+V"};
    case StandardItem::SelectAll:
      return {"Select All", "CmdOrCtrl+A"};
    case StandardItem::ToggleFullScreen:
      return {"Toggle Full Screen", "F11"};
    case StandardItem::Minimize:
      return {"Minimize", "CmdOrCtrl+M"};
    case StandardItem::Maximize:
      return {"Maximize", nullptr};
  }
  return {"", nullptr};
}

// Null means the entry is no editing command, and run_standard then tries the window actions.
const char* editing_command(StandardItem which) {
  switch (which) {
    case StandardItem::Undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardItem::Redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case StandardItem::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case StandardItem::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case StandardItem::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardItem::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

// Quit is handled first because it needs no window. The other actions do nothing once the window
// is gone.
void run_standard(App& app, StandardItem which, WebviewWindow* w) {
  if (which == StandardItem::Quit) {
    app.exit(0);
    return;
  }
  // Null when the activation's weak pointer no longer finds its window.
  if (!w || w->destroyed()) return;
  auto& impl = w->impl();
  if (!impl.window) return;
  if (const char* command = editing_command(which)) {
    webkit_web_view_execute_editing_command(impl.view, command);
    return;
  }
  switch (which) {
    case StandardItem::CloseWindow:
      // As the window's own close operation does: a close request would wait behind an
      // open menu's grab.
      gtk_widget_destroy(GTK_WIDGET(impl.window));
      break;
    case StandardItem::ToggleFullScreen:
      if (impl.fullscreen)
        gtk_window_unfullscreen(impl.window);
      else
        gtk_window_fullscreen(impl.window);
      break;
    case StandardItem::Minimize:
      gtk_window_iconify(impl.window);
      break;
    case StandardItem::Maximize:
      if (impl.maximized)
        gtk_window_unmaximize(impl.window);
      else
        gtk_window_maximize(impl.window);
      break;
    default:
      break;
  }
}

// What an entry's "activate" does: report its id, or run the standard action.
struct Activation {
  // A plain pointer, so the application must outlive the widgets whose signals carry it.
  App* app;
  std::string id;
  bool standard = false;
  StandardItem which = StandardItem::Separator;
  // Weak, so that a menu does not keep its window alive; it is locked only while an action runs.
  std::weak_ptr<WebviewWindow> window;
};

// The signal connection owns the heap copy of the activation. GLib runs the second lambda when the
// closure is released, so the copy lives as long as the handler can be called.
void connect_activation(GtkWidget* widget, Activation a) {
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        guarded("a menu entry", [data] {
          auto* a = static_cast<Activation*>(data);
          if (a->standard) {
            // Holding the shared pointer keeps the window object alive through the action, even
            // when "Close Window" destroys the GTK widget in the middle of it.
            auto w = a->window.lock();
            run_standard(*a->app, a->which, w.get());
          } else {
            a->app->menu_event(a->id);
          }
        });
      }),
      new Activation(std::move(a)),
      +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, G_CONNECT_DEFAULT);
}

// Whether the widget showing an entry still exists. Set once, on the main thread, when the
// widget goes away; read from any thread.
struct WidgetLink {
  std::atomic<bool> gone{false};
  // Not owned. Use it on the main thread only, after checking gone there.
  GtkWidget* widget = nullptr;
};

// Carries label and enabled changes made on any thread to the widget, on the main thread.
class WidgetObserver final : public MenuItemObserver,
                             public std::enable_shared_from_this<WidgetObserver> {
 public:
  // The weak reference gets its own shared pointer to the link, because the widget may outlive
  // this observer. GObject calls the notification once, and that call frees the pointer.
  WidgetObserver(App& app, GtkWidget* widget, const MenuItemPtr& item)
      : app_(app), link_(std::make_shared<WidgetLink>()), item_(item) {
    link_->widget = widget;
    g_object_weak_ref(
        G_OBJECT(widget),
        +[](gpointer data, GObject*) {
          auto* link = static_cast<std::shared_ptr<WidgetLink>*>(data);
          (*link)->gone = true;
          delete link;
        },
        new std::shared_ptr<WidgetLink>(link_));
  }

  // The check only saves a useless post; apply() checks again, since the widget may go away before
  // the posted call runs. Capturing shared_from_this() keeps the observer alive until then, so
  // observers must be owned by a shared_ptr, as build_entry makes them.
  void changed(MenuItem&, Change) override {
    if (link_->gone) return;
    app_.post_main(
        [self = shared_from_this()] { guarded("a menu update", [&] { self->apply(); }); });
  }
  bool expired() const override { return link_->gone; }

  // Runs on the main thread. It reads the entry's current values instead of carrying the change
  // along, so several queued updates all end at the newest state.
  void apply() {
    if (link_->gone) return;
    auto item = item_.lock();
    if (!item) return;
    // A standard entry's own label is empty; its text came from standard_entry, and copying the
    // label would blank it.
    if (item->kind() != MenuItem::Kind::Standard)
      gtk_menu_item_set_label(GTK_MENU_ITEM(link_->widget), item->label().c_str());
    gtk_widget_set_sensitive(link_->widget, item->enabled());
  }

 private:
  App& app_;
  std::shared_ptr<WidgetLink> link_;
  // Weak because the entry owns its observers: a shared pointer back would form a cycle and
  // neither would be freed.
  std::weak_ptr<MenuItem> item_;
};

// Without a group, as for popups, the entry gets no shortcut. Shift with Control and "l" becomes
// the key l with the Shift and Control masks; Alt is GDK's MOD1.
void add_accelerator(GtkWidget* widget, GtkAccelGroup* accels, const Accelerator& a) {
  if (!accels) return;
  const guint key = gdk_keyval_from_name(a.key.c_str());
  // GDK answers VoidSymbol for a name it does not know; the entry then stays usable without a
  // shortcut.
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  auto mods =
      static_cast<GdkModifierType>((a.shift ? GDK_SHIFT_MASK : 0) | (a.alt ? GDK_MOD1_MASK : 0) |
                                   (a.control ? GDK_CONTROL_MASK : 0));
  gtk_widget_add_accelerator(widget, "activate", accels, gdk_keyval_to_lower(key), mods,
                             GTK_ACCEL_VISIBLE);
}

// Declared ahead because build_shell and build_entry call each other, one round for each submenu
// level.
GtkWidget* build_entry(App& app, const MenuItemPtr& item, GtkAccelGroup* accels,
                       const std::weak_ptr<WebviewWindow>& window);

// Fills a menu bar or a menu with one widget per entry, in order, and returns the same shell so
// that calls can be nested.
GtkWidget* build_shell(App& app, GtkWidget* shell, const std::vector<MenuItemPtr>& items,
                       GtkAccelGroup* accels, const std::weak_ptr<WebviewWindow>& window) {
  // Only a GtkMenu takes an accelerator group; for the bar itself, the group added to the window
  // does the work.
  if (accels && GTK_IS_MENU(shell)) gtk_menu_set_accel_group(GTK_MENU(shell), accels);
  for (const auto& child : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_entry(app, child, accels, window));
  return shell;
}

// Builds the widget, connects its action, then applies the enabled state and adds an observer for
// later changes. The widget comes back with a floating reference, which the shell takes over on
// append.
GtkWidget* build_entry(App& app, const MenuItemPtr& item, GtkAccelGroup* accels,
                       const std::weak_ptr<WebviewWindow>& window) {
  GtkWidget* widget = nullptr;
  switch (item->kind()) {
    case MenuItem::Kind::Standard: {
      // Separators return early: they have no action, and later changes to them are not followed.
      if (item->standard_item() == StandardItem::Separator) return gtk_separator_menu_item_new();
      const StandardEntry e = standard_entry(item->standard_item());
      widget = gtk_menu_item_new_with_label(e.label);
      if (e.accelerator) {
        if (auto a = parse_accelerator(e.accelerator)) add_accelerator(widget, accels, a.value());
      }
      connect_activation(widget, {&app, {}, true, item->standard_item(), window});
      break;
    }
    case MenuItem::Kind::Plain:
    case MenuItem::Kind::Check:
      if (item->kind() == MenuItem::Kind::Check) {
        widget = gtk_check_menu_item_new_with_label(item->label().c_str());
        // Before "activate" is connected: setting the mark emits it.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked());
      } else {
        widget = gtk_menu_item_new_with_label(item->label().c_str());
      }
      if (item->accelerator()) add_accelerator(widget, accels, *item->accelerator());
      connect_activation(widget, {&app, item->id(), false, StandardItem::Separator, window});
      break;
    case MenuItem::Kind::Submenu:
      widget = gtk_menu_item_new_with_label(item->label().c_str());
      // The children are copied at this moment; entries appended to the submenu later appear only
      // when the menu is built again.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                build_shell(app, gtk_menu_new(), item->children(), accels, window));
      break;
  }
  gtk_widget_set_sensitive(widget, item->enabled());
  item->add_observer(std::make_shared<WidgetObserver>(app, widget, item));
  return widget;
}

// Weighted brightness, split at 128: r, g, b of 0, 255, 0 give about 149.7 and count as light,
// while 0, 0, 255 give about 29.1 and count as dark.
bool is_dark(const Rgba& c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b < 128; }

// The bar sits on the window's own background; over a dark one its labels need light text.
void use_light_bar_text() {
  // The style provider applies to the whole screen, so adding it once serves all windows. The
  // plain flag relies on calls coming from the main thread.
  static bool added = false;
  if (added) return;
  added = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "menubar.orvo-on-dark > menuitem { color: #e6e0f2; }", -1,
                                  nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider.
  g_object_unref(css);
}

// Replaces the window's menu bar with one built from the application menu (none: no bar).
void install_menu_bar(App& app, WebviewWindow& w) {
  auto& impl = w.impl();
  // menu_box is null for a window made without a menu bar and after the window's destruction.
  if (!impl.window || !impl.menu_box) return;
  // Destroying the old bar also destroys its entries' widgets, which marks their links gone and
  // lets their observers expire.
  if (impl.menu_bar) gtk_widget_destroy(impl.menu_bar);
  if (impl.menu_accels) gtk_window_remove_accel_group(impl.window, impl.menu_accels);
  // Cleared before the early return below, so no pointer to the removed bar or group stays behind.
  impl.menu_bar = nullptr;
  impl.menu_accels = nullptr;
  MenuPtr menu = app.menu();
  if (!menu) return;
  // The window holds the only reference to the group from here on.
  impl.menu_accels = gtk_accel_group_new();
  gtk_window_add_accel_group(impl.window, impl.menu_accels);
  g_object_unref(impl.menu_accels);
  // weak_from_this() needs a window already owned by a shared_ptr; otherwise it is empty and
  // standard entries other than Quit would find no window.
  impl.menu_bar =
      build_shell(app, gtk_menu_bar_new(), menu->items(), impl.menu_accels, w.weak_from_this());
  if (impl.settings.background && is_dark(*impl.settings.background)) {
    use_light_bar_text();
    gtk_style_context_add_class(gtk_widget_get_style_context(impl.menu_bar), "orvo-on-dark");
  }
  gtk_box_pack_start(GTK_BOX(impl.menu_box), impl.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(impl.menu_box), impl.menu_bar, 0);
  gtk_widget_show_all(impl.menu_bar);
}

}  // namespace

// Without a menu bar the webview is the window's direct child and menu_box stays unset, which
// makes install_menu_bar return at once. Otherwise a vertical box holds both, so that the bar can
// be replaced later without moving the webview.
void place_webview(App& app, WebviewWindow& w) {
  auto& impl = w.impl();
  if (!impl.settings.menu_bar) {
    gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
    return;
  }
  impl.menu_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed at the end with expand and fill, the webview takes the height the bar leaves.
  gtk_box_pack_end(GTK_BOX(impl.menu_box), GTK_WIDGET(impl.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl.window), impl.menu_box);
  // Clears the pointers when GTK destroys the window, so that later code does not use dead
  // widgets. The handler holds a bare pointer to impl, which must therefore outlive the window's
  // signals.
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<WebviewWindow::Impl*>(data);
                     impl->menu_box = nullptr;
                     impl->menu_bar = nullptr;
                     impl->menu_accels = nullptr;
                   }),
                   &impl);
  install_menu_bar(app, w);
}

// The returned shared pointer keeps the menu alive for the caller even if set_menu replaces it
// meanwhile.
MenuPtr App::menu() const {
  std::lock_guard lock(menu_mutex_);
  return menu_;
}

Result<void> App::set_menu(MenuPtr menu) {
  if (!menu) return fail("no menu to set");
  {
    std::lock_guard lock(menu_mutex_);
    menu_ = std::move(menu);
  }
  // Called with menu_mutex_ released: install_menu_bar calls menu(), which locks it, and this
  // thread waits for the main thread, so holding it would deadlock.
  run_on_main_blocking([this] {
    for (const auto& w : windows())
      if (!w->destroyed() && w->impl().settings.menu_bar) install_menu_bar(*this, *w);
  });
  return {};
}

// Returns once the menu has closed; the nested loop keeps dispatching other events meanwhile, so
// the window may be destroyed during the call. Success means the menu was shown, not that an entry
// was chosen: a choice arrives through the entry's own activation.
Result<void> App::popup_menu(WebviewWindow& w, const Menu& menu,
                             std::optional<LogicalPosition> at) {
  if (!on_main_thread()) return fail("menus pop up on the main thread only");
  if (w.destroyed() || !w.impl().window) return fail("window " + w.label() + " is gone");
  auto& impl = w.impl();
  GtkWidget* toplevel = GTK_WIDGET(impl.window);
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  // A widget has no GdkWindow until it is realized, and the popup needs one to be placed against.
  if (!surface) return fail("window " + w.label() + " is not shown");

  GtkWidget* popup = gtk_menu_new();
  // Takes a reference of our own, so the popup stays a valid object until the final unref,
  // whatever closes it.
  g_object_ref_sink(popup);
  // No accelerator group: the popup's entries neither register nor display shortcuts.
  build_shell(*this, popup, menu.items(), nullptr, w.weak_from_this());
  gtk_widget_show_all(popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), toplevel, nullptr);

  // A logical position of the webview, or where the pointer is; both in the window.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    // Fractions are cut off, then the point moves from webview to window coordinates. Under a bar
    // 25 pixels high, with no other offset, (10, 40) becomes (10, 65).
    int x = static_cast<int>(at->x), y = static_cast<int>(at->y);
    gtk_widget_translate_coordinates(GTK_WIDGET(impl.view), toplevel, x, y, &x, &y);
    rect.x = x;
    rect.y = y;
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel));
    // Without a seat or pointer the rectangle stays at the window's top left corner.
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
  }

  // Lives on this stack frame, so its handlers must not fire after the function returns. The
  // closed flag records a close that comes before the loop runs, when g_main_loop_quit would have
  // no lasting effect.
  struct Wait {
    GMainLoop* loop;
    bool closed = false;
  } wait{g_main_loop_new(nullptr, FALSE)};
  auto close = +[](gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    wait->closed = true;
    g_main_loop_quit(wait->loop);
  };
  const gulong on_deactivate =
      g_signal_connect_swapped(popup, "deactivate", G_CALLBACK(close), &wait);
  // A window closed under its menu takes the menu down with it.
  const gulong on_destroy =
      g_signal_connect_swapped(toplevel, "destroy", G_CALLBACK(+[](gpointer data) {
                                 auto* wait = static_cast<Wait*>(data);
                                 wait->closed = true;
                                 g_main_loop_quit(wait->loop);
                               }),
                               &wait);
  // Keeps the window object valid for the handler check after the loop, even if the window was
  // destroyed meanwhile.
  GtkWidget* keep_toplevel = GTK_WIDGET(g_object_ref(toplevel));

  gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // A menu that has already closed counts as shown. One that is neither closed nor visible would
  // send no "deactivate", and waiting for it could block forever.
  const bool shown = wait.closed || gtk_widget_get_visible(popup);
  // The menu may close at once (a grab it could not take); its "deactivate" came first then.
  if (shown && !wait.closed) g_main_loop_run(wait.loop);

  g_signal_handler_disconnect(popup, on_deactivate);
  // Destroying the window drops its handlers, and disconnecting one a second time makes GLib warn.
  if (g_signal_handler_is_connected(keep_toplevel, on_destroy))
    g_signal_handler_disconnect(keep_toplevel, on_destroy);
  g_object_unref(keep_toplevel);
  // The window's destruction may have detached the menu already, and GTK complains about detaching
  // twice.
  if (gtk_menu_get_attach_widget(GTK_MENU(popup))) gtk_menu_detach(GTK_MENU(popup));
  // Destroying the popup marks its entries' links gone, so their observers expire; the unref then
  // gives up the reference taken at the start.
  gtk_widget_destroy(popup);
  g_object_unref(popup);
  g_main_loop_unref(wait.loop);
  if (!shown) return fail("the menu could not be shown");
  return {};
}

}  // namespace orvo_desktop::framework
