/*
 * Puts icons into the desktop's status area over the session bus and turns what the user does
 * there into callbacks. The free functions at the end keep a registry of items by identifier;
 * adding one builds its menu, exports its object and requests a bus name, and the rest arrives
 * later as GLib callbacks. An item announces itself to the watcher once its own name is acquired
 * and the watcher is present, in whichever order that happens. The host then reads properties on
 * demand, so a change is stored first and signalled after. PNG decoding and the pixel reordering
 * for the bus are here too.
 */
#include "framework/status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "framework/guarded.h"

namespace orvo_desktop::framework {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Must agree with the code below: GDBus answers only the members listed here, each property needs
// a branch in property() that returns exactly the declared type, and each method needs a case in
// on_method().
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

class BusStatusItem;

// Guards the map only. It is not recursive, so it is released before an item is exported or
// withdrawn, work that goes out to the bus.
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<BusStatusItem>> registry;
// Counts up and is never reused, so an item added after another was removed gets a fresh bus name
// and menu path.
unsigned next_item_number = 0;

// One exported icon. It must be owned by a shared_ptr, because the registration call and the menu
// handler take weak or shared pointers from it. The GLib callbacks get the raw `this`, so the
// object has to outlive its bus registrations; the destructor ends them through withdraw().
class BusStatusItem final : public StatusItem, public std::enable_shared_from_this<BusStatusItem> {
 public:
  // The icon is converted once here, since a host may read IconPixmap many times. An icon whose
  // buffer does not match its size leaves pixels_ empty, and pixmaps() then offers no image.
  explicit BusStatusItem(StatusItemSettings s) : s_(std::move(s)) {
    pixels_ = rgba_to_network_argb(s_.icon);
  }
  ~BusStatusItem() override { withdraw(); }

  const std::string& id() const override { return s_.id; }
  std::string bus_name() const override { return name_; }
  bool registered() const override { return registered_; }

  // The signal carries no text: the host answers it by reading the ToolTip property again, so the
  // new text has to be stored before the signal goes out.
  Result<void> set_tooltip(const std::string& text) override {
    s_.tooltip = text;
    emit("NewToolTip", nullptr);
    return {};
  }

  // Hiding does not withdraw the item; it only changes the reported status from Active to Passive
  // and leaves it to the host to act on it. Setting the current value again sends nothing.
  Result<void> set_visible(bool visible) override {
    if (visible_ == visible) return {};
    visible_ = visible;
    emit("NewStatus", g_variant_new("(s)", status()));
    return {};
  }

  // Builds the menu, then goes to the bus. The order matters: the object is registered before the
  // name is requested, so whoever sees the name can already query the object. A failure part way
  // leaves the earlier pieces in the members, where withdraw() releases them when the item is
  // destroyed.
  Result<void> export_all() {
    number_ = next_item_number++;
    // Done before looking for the bus, so a menu that cannot be built is reported even in a
    // session without one.
    if (auto r = build_menu(); !r) return r;
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      // No session bus, so no status area can ever show the item; it still exists and the
      // application runs on without it. The menu's server is not made: it would look for
      // the bus itself and complain on standard error.
      g_clear_error(&err);
      return {};
    }
    if (auto r = serve_menu(); !r) return r;
    info_ = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (!info_) {
      std::string text = err ? err->message : "bad interface description";
      g_clear_error(&err);
      return fail(text);
    }
    // The third slot, the property setter, is null because every property in the description is
    // read-only.
    static const GDBusInterfaceVTable vtable = {
        &BusStatusItem::on_method, &BusStatusItem::on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable,
                                                this, nullptr, &err);
    if (!object_) {
      std::string text = err ? err->message : "the item could not be exported";
      g_clear_error(&err);
      return fail(text);
    }
    // Set before the name is requested, because register_with_watcher() sends it. The first item
    // has number_ 0, so in process 4321 its name is org.kde.StatusNotifierItem-4321-1 while its
    // menu path is /MenuBar/0.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
            std::to_string(number_ + 1);
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &BusStatusItem::on_name_acquired, nullptr, this, nullptr);
    // Calls back for a watcher that is already running as well as for one that starts later, so no
    // separate check for its presence is needed here.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &BusStatusItem::on_watcher_appeared,
                                            &BusStatusItem::on_watcher_vanished, this, nullptr);
    return {};
  }

  // Undoes export_all() and may run at any stage of it, or twice: each handle is tested and then
  // cleared, so the destructor's call after remove_status_item() does nothing. The connection goes
  // last because unregistering the object still needs it.
  void withdraw() {
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (owner_) g_bus_unown_name(owner_);
    owner_ = 0;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    if (info_) g_dbus_node_info_unref(info_);
    info_ = nullptr;
    if (menu_server_) g_object_unref(menu_server_);
    menu_server_ = nullptr;
    if (menu_root_) g_object_unref(menu_root_);
    menu_root_ = nullptr;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    registered_ = false;
  }

 private:
  const char* status() const { return visible_ ? "Active" : "Passive"; }

  std::string menu_path() const { return "/MenuBar/" + std::to_string(number_); }

  // Builds a flat menu under an unseen root. Only real entries get an activation handler and a
  // place in menu_ids_; separators have neither.
  Result<void> build_menu() {
    menu_root_ = dbusmenu_menuitem_new();
    if (!menu_root_) return fail("the menu could not be made");
    for (const auto& e : s_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (!item) return fail("a menu entry could not be made");
      if (e.separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
        // The library numbers its items itself, so this map leads from that number back to the
        // identifier the application gave the entry.
        menu_ids_[dbusmenu_menuitem_get_id(item)] = e.id;
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&BusStatusItem::on_menu_activated), this);
      }
      dbusmenu_menuitem_child_append(menu_root_, item);
      // The root now holds its own reference, so the one from creation is dropped.
      g_object_unref(item);
    }
    return {};
  }

  // Exports the menu on the session bus, which the caller has already found.
  Result<void> serve_menu() {
    menu_server_ = dbusmenu_server_new(menu_path().c_str());
    if (!menu_server_) return fail("the menu could not be exported");
    dbusmenu_server_set_root(menu_server_, menu_root_);
    return {};
  }

  // Sends a signal to every listener on the bus. Sending takes over the floating `params`; when
  // the item is not exported nothing does, so they are sunk and released here to avoid a leak.
  void emit(const char* signal, GVariant* params) {
    if (!bus_ || !object_) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, params,
                                  nullptr);
  }

  // Called from both on_name_acquired() and on_watcher_appeared(). The first of the two finds a
  // condition unmet and returns, the second makes the call. A watcher that restarts triggers it
  // again, with the name still owned.
  void register_with_watcher() {
    if (!bus_ || !name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          // The item may be gone by now: look it up by the weak pointer we gave.
          auto* weak = static_cast<std::weak_ptr<BusStatusItem>*>(data);
          // registered_ turns true only on a successful reply; an error is dropped and the next
          // appearance of the watcher tries again. The weak pointer was allocated for this one
          // call and is deleted after the guarded part.
          guarded("the status icon's registration", [&] {
            GError* err = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            auto self = weak->lock();
            if (r) {
              g_variant_unref(r);
              if (self) self->registered_ = true;
            } else {
              g_clear_error(&err);
            }
          });
          delete weak;
        },
        new std::weak_ptr<BusStatusItem>(weak_from_this()));
  }

  // An array of (width, height, bytes) with one entry, or none when there are no pixels. The bytes
  // are copied into the variant, so the reply does not depend on pixels_ afterwards.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!pixels_.empty()) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels_.data(),
                                                  pixels_.size(), sizeof(unsigned char));
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(s_.icon.width),
                            static_cast<gint32>(s_.icon.height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Returns a new floating value that GDBus takes over, or null for an unknown name, which
  // on_get_property() turns into an error.
  GVariant* property(const char* name) const {
    if (!std::strcmp(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (!std::strcmp(name, "Id")) return g_variant_new_string(s_.id.c_str());
    if (!std::strcmp(name, "Title")) return g_variant_new_string(s_.title.c_str());
    if (!std::strcmp(name, "Status")) return g_variant_new_string(status());
    if (!std::strcmp(name, "WindowId")) return g_variant_new_int32(0);
    if (!std::strcmp(name, "IconPixmap")) return pixmaps();
    if (!std::strcmp(name, "OverlayIconPixmap") || !std::strcmp(name, "AttentionIconPixmap"))
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (!std::strcmp(name, "IconName") || !std::strcmp(name, "OverlayIconName") ||
        !std::strcmp(name, "AttentionIconName") || !std::strcmp(name, "AttentionMovieName"))
      return g_variant_new_string("");
    if (!std::strcmp(name, "ToolTip")) {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           s_.tooltip.c_str(), "");
    }
    if (!std::strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (!std::strcmp(name, "Menu")) return g_variant_new_object_path(menu_path().c_str());
    return nullptr;
  }

  // Reports a release without a matching press, as the host sends only one call per click. The
  // point is passed on unscaled: x = 640 from a panel at a scale of 2 stands for physical pixel
  // 1280.
  void click(MouseButton button, gint32 x, gint32 y) {
    if (!s_.on_event) return;
    StatusItemEvent e;
    e.kind = StatusItemEvent::Kind::Click;
    e.button = button;
    e.state = ButtonState::Up;
    // The hosts met so far (the desktop's panel among them) give the point in the logical
    // pixels of their toolkit, which at a scale of 2 are half the physical ones.
    e.position = {static_cast<double>(x), static_cast<double>(y), 0, 0, ScreenUnit::Logical};
    e.rect = e.position;
    s_.on_event(e);
  }

  // ---- C callbacks: each catches here, an exception must not unwind into GLib.

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<BusStatusItem*>(data);
    guarded("a status icon call", [&] {
      // Answer first: the handler may open windows, and the host waits for the reply.
      gint32 x = 0, y = 0;
      const bool pointed = !std::strcmp(method, "Activate") ||
                           !std::strcmp(method, "SecondaryActivate") ||
                           !std::strcmp(method, "ContextMenu");
      if (pointed) g_variant_get(params, "(ii)", &x, &y);
      if (!pointed && std::strcmp(method, "Scroll") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (!std::strcmp(method, "Activate")) self->click(MouseButton::Left, x, y);
      // A secondary activation is the middle button; the context menu is the host's own
      // business (it shows the exported menu). Neither is a left click.
      else if (!std::strcmp(method, "SecondaryActivate"))
        self->click(MouseButton::Middle, x, y);
      else if (!std::strcmp(method, "ContextMenu"))
        self->click(MouseButton::Right, x, y);
    });
  }

  // Has its own try block because it must hand back a value: GDBus expects either a variant or a
  // null with `error` set.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    try {
      GVariant* v = static_cast<BusStatusItem*>(data)->property(name);
      if (!v)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
      return v;
    } catch (...) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s failed", name);
      return nullptr;
    }
  }

  // The handler may call remove_status_item(), which drops the registry's reference; without
  // `keep` that could destroy the item, and with it the very function being run.
  static void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    guarded("a status icon menu entry", [&] {
      auto* self = static_cast<BusStatusItem*>(data);
      auto it = self->menu_ids_.find(dbusmenu_menuitem_get_id(item));
      if (it == self->menu_ids_.end() || !self->s_.on_menu) return;
      // Keep the item alive through a handler that might remove it.
      auto keep = self->shared_from_this();
      const std::string id = it->second;
      self->s_.on_menu(id);
    });
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    guarded("the status area's watcher", [&] {
      auto* self = static_cast<BusStatusItem*>(data);
      self->name_owned_ = true;
      self->register_with_watcher();
    });
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    guarded("the status area's watcher", [&] {
      auto* self = static_cast<BusStatusItem*>(data);
      self->watcher_present_ = true;
      self->register_with_watcher();
    });
  }

  // Clears registered_ because a new watcher knows nothing of earlier registrations. name_owned_
  // stays, so the next on_watcher_appeared() can register at once.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    guarded("the status area's watcher", [&] {
      auto* self = static_cast<BusStatusItem*>(data);
      self->watcher_present_ = false;
      self->registered_ = false;
    });
  }

  StatusItemSettings s_;
  std::vector<unsigned char> pixels_;
  unsigned number_ = 0;
  bool visible_ = true;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // For this and the next two, 0 means not held; GLib never gives it out as a valid identifier.
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::map<gint, std::string> menu_ids_;
};

}  // namespace

Result<OwnedImage> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail("no PNG decoder");
  GError* err = nullptr;
  // Closing tells the loader that no more data will come, which is when a truncated image shows up
  // as an error. A failed write skips it, so the error path closes the loader itself before
  // dropping it.
  const bool fed = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
                   gdk_pixbuf_loader_close(loader, &err);
  if (!fed) {
    std::string text = err ? err->message : "the image could not be decoded";
    g_clear_error(&err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(text);
  }
  // Borrowed from the loader, so the loader is released only after the pixels have been copied
  // out.
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pix || gdk_pixbuf_get_bits_per_sample(pix) != 8 ||
      gdk_pixbuf_get_colorspace(pix) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return fail("the image is not 8-bit RGB");
  }
  OwnedImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pix));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pix));
  const int channels = gdk_pixbuf_get_n_channels(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* src = gdk_pixbuf_read_pixels(pix);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // Source rows may be padded, so they are stepped by the stride, while the output is packed.
      // With a width of 3, 3 channels and a stride of 12, pixel x = 1, y = 2 is read at 2*12 + 1*3
      // = 27 and written at (2*3 + 1)*4 = 28.
      const guchar* p = src + static_cast<std::size_t>(y) * stride + x * channels;
      unsigned char* q = &out.rgba[(std::size_t{y} * out.width + x) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = channels == 4 ? p[3] : 0xFF;
    }
  }
  g_object_unref(loader);
  return out;
}

// Moves alpha from last to first: 11 22 33 FF becomes FF 11 22 33. A buffer that is not exactly
// width * height * 4 bytes gives an empty result, so the loop never reads past its end.
std::vector<unsigned char> rgba_to_network_argb(const OwnedImage& image) {
  std::vector<unsigned char> out;
  const std::size_t n = std::size_t{image.width} * image.height;
  if (image.rgba.size() != n * 4) return out;
  out.resize(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 4 + 0] = image.rgba[i * 4 + 3];
    out[i * 4 + 1] = image.rgba[i * 4 + 0];
    out[i * 4 + 2] = image.rgba[i * 4 + 1];
    out[i * 4 + 3] = image.rgba[i * 4 + 2];
  }
  return out;
}

// The item enters the registry only after a successful export, so find_status_item() never returns
// a half-built one. On failure the only reference goes away here, and the destructor takes back
// whatever was already exported.
Result<StatusItemPtr> add_status_item(StatusItemSettings settings) {
  // Copied because `settings` is moved into the item before the identifier is needed as the key.
  const std::string id = settings.id;
  {
    std::lock_guard lock(registry_mutex);
    if (registry.count(id)) return fail("a tray icon with the id `" + id + "` already exists");
  }
  auto item = std::make_shared<BusStatusItem>(std::move(settings));
  if (auto r = item->export_all(); !r) return Failure{r.error()};
  std::lock_guard lock(registry_mutex);
  registry[id] = item;
  return StatusItemPtr(item);
}

StatusItemPtr find_status_item(const std::string& id) {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second;
}

// Returns null for an unknown identifier. Other holders may keep the returned item: its setters
// still store their values, but with the connection gone emit() sends nothing.
StatusItemPtr remove_status_item(const std::string& id) {
  std::shared_ptr<BusStatusItem> item;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(id);
    if (it == registry.end()) return nullptr;
    item = it->second;
    registry.erase(it);
  }
  item->withdraw();
  return item;
}

}  // namespace orvo_desktop::framework
