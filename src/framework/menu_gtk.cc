// Menus on GTK: the application menu as a GtkMenuBar above a window's webview with its
// accelerators in a GtkAccelGroup of that window (so they fire while the webview has the
// focus), and popup menus that wait for their "deactivate" in a nested main loop.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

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

void add_accelerator(GtkWidget* widget, GtkAccelGroup* accels, const Accelerator& a) {
  if (!accels) return;
  const guint key = gdk_keyval_from_name(a.key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  const guint lower = gdk_keyval_to_lower(key);
  auto mods =
      static_cast<GdkModifierType>((a.shift ? GDK_SHIFT_MASK : 0) | (a.alt ? GDK_MOD1_MASK : 0) |
                                   (a.control ? GDK_CONTROL_MASK : 0));
  gtk_widget_add_accelerator(widget, "activate", accels, lower, mods, GTK_ACCEL_VISIBLE);
  // With Shift held a punctuation key arrives as what the key gives shifted ("less" for the
  // comma key on most layouts), which the group would never match to "comma". The entry is
  // also bound, unlabelled, to each keyval its keys give with Shift on this keymap. Letters
  // need none of this: the group matches them in either case.
  if (!a.shift || gdk_keyval_to_upper(lower) != lower) return;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(widget));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!keymap || !gdk_keymap_get_entries_for_keyval(keymap, lower, &keys, &count)) return;
  std::vector<guint> bound{lower};
  for (gint k = 0; k < count; ++k) {
    if (keys[k].level != 0) continue;
    guint shifted = 0;
    if (!gdk_keymap_translate_keyboard_state(keymap, keys[k].keycode, GDK_SHIFT_MASK, keys[k].group,
                                             &shifted, nullptr, nullptr, nullptr))
      continue;
    shifted = gdk_keyval_to_lower(shifted);
    if (shifted == 0 || std::find(bound.begin(), bound.end(), shifted) != bound.end()) continue;
    bound.push_back(shifted);
    gtk_widget_add_accelerator(widget, "activate", accels, shifted, mods, GtkAccelFlags(0));
  }
  g_free(keys);
}

GtkWidget* build_entry(App& app, const MenuItemPtr& item, GtkAccelGroup* accels,
                       const std::weak_ptr<WebviewWindow>& window, bool lazy);

// Fills a shell with widgets for the entries. `lazy` (popup menus): each submenu's own
// entries are built only when its entry is first selected, so a wide, deep tree costs what
// is opened of it, not what it holds.
GtkWidget* build_shell(App& app, GtkWidget* shell, const std::vector<MenuItemPtr>& items,
                       GtkAccelGroup* accels, const std::weak_ptr<WebviewWindow>& window,
                       bool lazy = false) {
  if (accels && GTK_IS_MENU(shell)) gtk_menu_set_accel_group(GTK_MENU(shell), accels);
  for (const auto& child : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_entry(app, child, accels, window, lazy));
  return shell;
}

// A submenu whose entries are still to be built, held by the entry that opens it.
struct PendingSubmenu {
  App* app;
  MenuItemPtr item;
  std::weak_ptr<WebviewWindow> window;
};

// Builds the submenu's entries when its entry is selected: that happens before the submenu
// pops up, by pointer or keyboard, and also before the accessibility bus is told it opened.
void build_when_selected(GtkWidget* entry, PendingSubmenu pending) {
  g_signal_connect_data(
      entry, "select", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
        guarded("a submenu", [entry, data] {
          auto* p = static_cast<PendingSubmenu*>(data);
          if (!p->item) return;
          const MenuItemPtr item = std::exchange(p->item, nullptr);
          GtkWidget* submenu = gtk_menu_item_get_submenu(entry);
          if (!submenu) return;
          build_shell(*p->app, submenu, item->children(), nullptr, p->window, true);
          gtk_widget_show_all(submenu);
        });
      }),
      new PendingSubmenu(std::move(pending)),
      +[](gpointer data, GClosure*) { delete static_cast<PendingSubmenu*>(data); },
      G_CONNECT_DEFAULT);
}

GtkWidget* build_entry(App& app, const MenuItemPtr& item, GtkAccelGroup* accels,
                       const std::weak_ptr<WebviewWindow>& window, bool lazy) {
  GtkWidget* widget = nullptr;
  switch (item->kind()) {
    case MenuItem::Kind::Standard: {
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
      if (lazy) {
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        build_when_selected(widget, {&app, item, window});
      } else {
        gtk_menu_item_set_submenu(
            GTK_MENU_ITEM(widget),
            build_shell(app, gtk_menu_new(), item->children(), accels, window));
      }
      break;
  }
  gtk_widget_set_sensitive(widget, item->enabled());
  item->add_observer(std::make_shared<WidgetObserver>(app, widget, item));
  return widget;
}

bool is_dark(const GdkRGBA& c) { return 0.299 * c.red + 0.587 * c.green + 0.114 * c.blue < 0.5; }

// The bar has no background of its own: it shows the window's, which follows the page's
// theme, so its labels take a colour that reads on that background, whatever the toolkit's
// theme would give them.
void add_bar_colours() {
  static bool added = false;
  if (added) return;
  added = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "menubar.orvo-on-dark, menubar.orvo-on-light {"
                                  " background: transparent; }"
                                  "menubar.orvo-on-dark > menuitem { color: #e6e0f2; }"
                                  "menubar.orvo-on-light > menuitem { color: #1b1230; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Gives the bar the text colour for the window's background as it is now.
void follow_window_background(WebviewWindow::Impl& impl) {
  if (!impl.window || !impl.menu_bar) return;
  GtkStyleContext* window_style = gtk_widget_get_style_context(GTK_WIDGET(impl.window));
  GdkRGBA* background = nullptr;
  gtk_style_context_get(window_style, gtk_style_context_get_state(window_style),
                        GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background, nullptr);
  const bool dark = background && is_dark(*background);
  if (background) gdk_rgba_free(background);
  add_bar_colours();
  GtkStyleContext* bar = gtk_widget_get_style_context(impl.menu_bar);
  if (gtk_style_context_has_class(bar, dark ? "orvo-on-dark" : "orvo-on-light")) return;
  gtk_style_context_remove_class(bar, dark ? "orvo-on-light" : "orvo-on-dark");
  gtk_style_context_add_class(bar, dark ? "orvo-on-dark" : "orvo-on-light");
}

// Replaces the window's menu bar with one built from the application menu (none: no bar).
void install_menu_bar(App& app, WebviewWindow& w) {
  auto& impl = w.impl();
  if (!impl.window || !impl.menu_box) return;
  if (impl.menu_bar) gtk_widget_destroy(impl.menu_bar);
  if (impl.menu_accels) gtk_window_remove_accel_group(impl.window, impl.menu_accels);
  impl.menu_bar = nullptr;
  impl.menu_accels = nullptr;
  MenuPtr menu = app.menu();
  if (!menu) return;
  // The window holds the only reference to the group from here on.
  impl.menu_accels = gtk_accel_group_new();
  gtk_window_add_accel_group(impl.window, impl.menu_accels);
  g_object_unref(impl.menu_accels);
  impl.menu_bar =
      build_shell(app, gtk_menu_bar_new(), menu->items(), impl.menu_accels, w.weak_from_this());
  follow_window_background(impl);
  gtk_box_pack_start(GTK_BOX(impl.menu_box), impl.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(impl.menu_box), impl.menu_bar, 0);
  gtk_widget_show_all(impl.menu_bar);
}

// What a popup waits for: its end, and a window manager's close of its window meanwhile.
struct PopupWait {
  GMainLoop* loop;
  GtkWindow* window;
  GdkWindow* surface;
  bool closed = false;
  bool close_requested = false;
};

// The popup whose window's closes are watched; popups are shown one at a time.
PopupWait* watched_popup = nullptr;

// Sees every event before the toolkit does. A close of the popup's window that the toolkit
// is about to drop, because the grab is the menu's, is noted.
void notice_close_request(GdkEvent* event, gpointer) {
  try {
    PopupWait* wait = watched_popup;
    if (wait && event->type == GDK_DELETE && event->any.window == wait->surface) {
      GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(wait->window));
      if (grab && gtk_widget_get_toplevel(grab) != GTK_WIDGET(wait->window))
        wait->close_requested = true;
    }
  } catch (...) {
  }
  gtk_main_do_event(event);
}

// While a menu holds the grab the toolkit drops a window manager's close of the window
// under it; the request is noted here, to be acted on once the menu has ended.
void watch_close_requests(PopupWait& wait) {
  watched_popup = &wait;
  gdk_event_handler_set(notice_close_request, nullptr, nullptr);
}

void stop_watching_close_requests(PopupWait&) {
  // What the toolkit's own handler does.
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  watched_popup = nullptr;
}

// Queues the close the window manager asked for, for the window's usual handling.
void resend_close_request(GdkWindow* surface) {
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(surface));
  ev->any.send_event = TRUE;
  gdk_event_put(ev);
  gdk_event_free(ev);
}

// A button press on the window, at the current time, from the pointer.
GdkEvent* synthesized_trigger(GdkWindow* surface, GdkDevice* pointer) {
  GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
  ev->button.window = GDK_WINDOW(g_object_ref(surface));
  ev->button.send_event = TRUE;
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.button = GDK_BUTTON_SECONDARY;
  if (pointer) gdk_event_set_device(ev, pointer);
  return ev;
}

}  // namespace

void place_webview(App& app, WebviewWindow& w) {
  auto& impl = w.impl();
  if (!impl.settings.menu_bar) {
    gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
    return;
  }
  impl.menu_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(impl.menu_box), GTK_WIDGET(impl.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl.window), impl.menu_box);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<WebviewWindow::Impl*>(data);
                     impl->menu_box = nullptr;
                     impl->menu_bar = nullptr;
                     impl->menu_accels = nullptr;
                   }),
                   &impl);
  // The window's background changes with the page's theme; its style is then updated.
  g_signal_connect(impl.window, "style-updated", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     guarded("the menu bar's colours", [data] {
                       follow_window_background(*static_cast<WebviewWindow::Impl*>(data));
                     });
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

Result<void> App::popup_menu(WebviewWindow& w, const Menu& menu,
                             std::optional<LogicalPosition> at) {
  if (!on_main_thread()) return fail("menus pop up on the main thread only");
  if (w.destroyed() || !w.impl().window) return fail("window " + w.label() + " is gone");
  auto& impl = w.impl();
  GtkWidget* toplevel = GTK_WIDGET(impl.window);
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  if (!surface) return fail("window " + w.label() + " is not shown");

  GtkWidget* popup = gtk_menu_new();
  g_object_ref_sink(popup);
  build_shell(*this, popup, menu.items(), nullptr, w.weak_from_this(), true);
  gtk_widget_show_all(popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), toplevel, nullptr);

  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // A logical position of the webview, or where the pointer is; both in the window. The
  // page's numbers may be anything a double holds: they are kept to the webview.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    GtkWidget* view = GTK_WIDGET(impl.view);
    int x = clamp_to_extent(at->x, gtk_widget_get_allocated_width(view));
    int y = clamp_to_extent(at->y, gtk_widget_get_allocated_height(view));
    gtk_widget_translate_coordinates(view, toplevel, x, y, &x, &y);
    rect.x = x;
    rect.y = y;
  } else if (pointer) {
    gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
  }

  PopupWait wait{g_main_loop_new(nullptr, FALSE), impl.window, surface};
  auto close = +[](gpointer data) {
    auto* wait = static_cast<PopupWait*>(data);
    wait->closed = true;
    g_main_loop_quit(wait->loop);
  };
  const gulong on_deactivate =
      g_signal_connect_swapped(popup, "deactivate", G_CALLBACK(close), &wait);
  // A window closed under its menu takes the menu down with it.
  const gulong on_destroy = g_signal_connect_swapped(toplevel, "destroy", G_CALLBACK(close), &wait);
  GtkWidget* keep_toplevel = GTK_WIDGET(g_object_ref(toplevel));
  g_object_ref(surface);
  watch_close_requests(wait);

  // The request comes from the page, not from an event of ours; the grab the menu takes
  // wants an event for its device and time, so it is given one that stands for the click.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) trigger = synthesized_trigger(surface, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  const bool shown = wait.closed || gtk_widget_get_visible(popup);
  // The menu may close at once (a grab it could not take); its "deactivate" came first then.
  if (shown && !wait.closed) g_main_loop_run(wait.loop);

  stop_watching_close_requests(wait);
  g_signal_handler_disconnect(popup, on_deactivate);
  const bool window_alive = g_signal_handler_is_connected(keep_toplevel, on_destroy);
  if (window_alive) g_signal_handler_disconnect(keep_toplevel, on_destroy);
  if (gtk_menu_get_attach_widget(GTK_MENU(popup))) gtk_menu_detach(GTK_MENU(popup));
  // Every widget of the menu, its submenus with it, goes now.
  gtk_widget_destroy(popup);
  g_object_unref(popup);
  g_main_loop_unref(wait.loop);
  // The window manager's close, dropped by the toolkit while the menu held the grab, is
  // acted on now, as if it came after the menu.
  if (window_alive && wait.close_requested && !gdk_window_is_destroyed(surface))
    resend_close_request(surface);
  g_object_unref(surface);
  g_object_unref(keep_toplevel);
  if (!shown) return fail("the menu could not be shown");
  return {};
}

}  // namespace orvo_desktop::framework
