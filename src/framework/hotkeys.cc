#include "framework/hotkeys.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo_desktop::framework {
namespace {

// The few Xlib declarations used here, written from the Xlib manual. libX11 is loaded at
// run time so that the program still starts where it is missing.
struct XDisplay;
using XWindow = unsigned long;
using XKeySym = unsigned long;
using XKeyCode = unsigned char;
using XBool = int;

struct XErrorEventRec {
  int type;
  XDisplay* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

struct XKeyEventRec {
  int type;
  unsigned long serial;
  XBool send_event;
  XDisplay* display;
  XWindow window;
  XWindow root;
  XWindow subwindow;
  unsigned long time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  unsigned int keycode;
  XBool same_screen;
};

union XEventRec {
  int type;
  XKeyEventRec xkey;
  long pad[24];
};

struct XModifierKeymapRec {
  int max_keypermod;
  XKeyCode* modifiermap;
};

using XErrorHandlerFn = int (*)(XDisplay*, XErrorEventRec*);

constexpr int kKeyPress = 2;
constexpr int kKeyRelease = 3;
constexpr int kGrabModeAsync = 1;
constexpr unsigned kXShift = 1 << 0, kXLock = 1 << 1, kXControl = 1 << 2, kXMod1 = 1 << 3,
                   kXMod2 = 1 << 4, kXMod4 = 1 << 6;

struct XApi {
  XDisplay* (*open_display)(const char*);
  int (*close_display)(XDisplay*);
  XWindow (*default_root_window)(XDisplay*);
  XKeySym (*string_to_keysym)(const char*);
  XKeyCode (*keysym_to_keycode)(XDisplay*, XKeySym);
  int (*grab_key)(XDisplay*, int, unsigned, XWindow, XBool, int, int);
  int (*ungrab_key)(XDisplay*, int, unsigned, XWindow);
  int (*sync)(XDisplay*, XBool);
  int (*pending)(XDisplay*);
  int (*next_event)(XDisplay*, XEventRec*);
  int (*connection_number)(XDisplay*);
  XErrorHandlerFn (*set_error_handler)(XErrorHandlerFn);
  XModifierKeymapRec* (*get_modifier_mapping)(XDisplay*);
  int (*free_modifiermap)(XModifierKeymapRec*);
};

template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// Loaded once and never unloaded: the error-handler slot and the connections live in it.
const XApi* x_api() {
  static const XApi* api = []() -> const XApi* {
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static XApi x;
    bool ok = bind(library, "XOpenDisplay", x.open_display) &&
              bind(library, "XCloseDisplay", x.close_display) &&
              bind(library, "XDefaultRootWindow", x.default_root_window) &&
              bind(library, "XStringToKeysym", x.string_to_keysym) &&
              bind(library, "XKeysymToKeycode", x.keysym_to_keycode) &&
              bind(library, "XGrabKey", x.grab_key) && bind(library, "XUngrabKey", x.ungrab_key) &&
              bind(library, "XSync", x.sync) && bind(library, "XPending", x.pending) &&
              bind(library, "XNextEvent", x.next_event) &&
              bind(library, "XConnectionNumber", x.connection_number) &&
              bind(library, "XSetErrorHandler", x.set_error_handler) &&
              bind(library, "XGetModifierMapping", x.get_modifier_mapping) &&
              bind(library, "XFreeModifiermap", x.free_modifiermap);
    return ok ? &x : nullptr;
  }();
  return api;
}

// X reports a refused grab asynchronously, through the process-wide error handler, whose
// default ends the process. Every batch of our requests therefore runs inside a trap: our
// handler is installed, the batch is synced so that its errors arrive, and the previous
// handler comes back. Errors of other connections in that window (the toolkit's own) go on
// to the previous handler. One trap at a time in the whole process.
std::mutex trap_mutex;
XErrorHandlerFn trapped_previous = nullptr;
XDisplay* trapped_display = nullptr;
int trapped_error = 0;

int trap_handler(XDisplay* display, XErrorEventRec* event) {
  if (display == trapped_display) {
    if (trapped_error == 0) trapped_error = event->error_code;
    return 0;
  }
  return trapped_previous != nullptr ? trapped_previous(display, event) : 0;
}

template <class Requests>
int trapped(const XApi& x, XDisplay* display, Requests&& requests) {
  std::lock_guard lock(trap_mutex);
  trapped_display = display;
  trapped_error = 0;
  trapped_previous = x.set_error_handler(trap_handler);
  requests();
  x.sync(display, 0);
  x.set_error_handler(trapped_previous);
  trapped_display = nullptr;
  return trapped_error;
}

struct KeyName {
  std::string_view code;
  const char* keysym;
};

// The keys this service knows, by KeyboardEvent code value and X keysym name.
constexpr std::array<KeyName, 5> kKeys{{
    {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
    {"MediaFastForward", "XF86AudioForward"},
    {"MediaRewind", "XF86AudioRewind"},
}};

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kShiftKey) mask |= kXShift;
  if (modifiers & kControlKey) mask |= kXControl;
  if (modifiers & kAltKey) mask |= kXMod1;
  if (modifiers & kSuperKey) mask |= kXMod4;
  return mask;
}

}  // namespace

struct GlobalHotkeys::Impl {
  struct Grab {
    Shortcut shortcut;
    int keycode;
    unsigned mask;
    std::vector<unsigned> held;  // every modifier combination actually grabbed
  };

  const XApi* x = nullptr;
  Handler handler;
  std::mutex mutex;  // guards the connection and the grabs
  XDisplay* display = nullptr;
  XWindow root = 0;
  unsigned num_lock = 0;
  std::vector<Grab> grabs;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread listener;

  // The modifier bit that Num_Lock sets on this server, found from its modifier mapping.
  unsigned find_num_lock() {
    XKeyCode code = x->keysym_to_keycode(display, x->string_to_keysym("Num_Lock"));
    XModifierKeymapRec* map = x->get_modifier_mapping(display);
    if (map == nullptr) return kXMod2;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (code != 0 && map->modifiermap[modifier * map->max_keypermod + i] == code) {
          mask = 1u << modifier;
          break;
        }
      }
    }
    x->free_modifiermap(map);
    return mask;
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run() {
    std::array<pollfd, 2> fds{{{x->connection_number(display), POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    while (!stopping.load()) {
      std::vector<std::pair<Shortcut, KeyState>> events;
      {
        std::lock_guard lock(mutex);
        while (x->pending(display) > 0) {
          XEventRec event{};
          x->next_event(display, &event);
          if (event.type != kKeyPress && event.type != kKeyRelease) continue;
          // Caps Lock and Num Lock do not change which shortcut a key is.
          unsigned state = event.xkey.state & 0xFF & ~(kXLock | num_lock);
          for (const auto& grab : grabs) {
            if (static_cast<int>(event.xkey.keycode) == grab.keycode && state == grab.mask) {
              events.emplace_back(grab.shortcut,
                                  event.type == kKeyPress ? KeyState::Pressed : KeyState::Released);
              break;
            }
          }
        }
      }
      for (const auto& [shortcut, state] : events) handler(shortcut, state);
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) break;  // the server went away
    }
  }
};

GlobalHotkeys::GlobalHotkeys(Handler handler, const std::string& display_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->x = x_api();
  if (impl_->x == nullptr) return;
  impl_->display = impl_->x->open_display(display_name.empty() ? nullptr : display_name.c_str());
  if (impl_->display == nullptr) return;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    impl_->x->close_display(impl_->display);
    impl_->display = nullptr;
    return;
  }
  impl_->root = impl_->x->default_root_window(impl_->display);
  impl_->num_lock = impl_->find_num_lock();
  impl_->listener = std::thread([impl = impl_.get()] { impl->run(); });
}

GlobalHotkeys::~GlobalHotkeys() {
  if (impl_->display == nullptr) return;
  impl_->stopping = true;
  impl_->wake();
  impl_->listener.join();
  (void)unregister_all();
  impl_->x->close_display(impl_->display);
  ::close(impl_->wake_fd);
}

bool GlobalHotkeys::available() const { return impl_->display != nullptr; }

Result<void> GlobalHotkeys::register_shortcut(const Shortcut& shortcut) {
  if (!available()) return fail("Global shortcuts need an X display");
  const char* keysym = nullptr;
  for (const auto& key : kKeys) {
    if (key.code == shortcut.code) keysym = key.keysym;
  }
  if (keysym == nullptr) return fail("Unknown key " + shortcut.code);

  const XApi& x = *impl_->x;
  Result<void> result;
  {
    std::lock_guard lock(impl_->mutex);
    XDisplay* display = impl_->display;
    int keycode = x.keysym_to_keycode(display, x.string_to_keysym(keysym));
    if (keycode == 0) return fail("The key " + shortcut.code + " is not on this keyboard");
    unsigned mask = x_modifiers(shortcut.modifiers);
    for (const auto& grab : impl_->grabs) {
      if (grab.keycode == keycode && grab.mask == mask) return {};
    }
    Impl::Grab grab{shortcut, keycode, mask, {}};
    // The plain combination decides: when another program holds it the key is not ours.
    if (trapped(x, display, [&] {
          x.grab_key(display, keycode, mask, impl_->root, 0, kGrabModeAsync, kGrabModeAsync);
        }) != 0) {
      result = fail("The key " + shortcut.code + " is held by another program");
    } else {
      grab.held.push_back(mask);
      // The same key with Caps Lock or Num Lock on; each variant that is refused is left out.
      std::vector<unsigned> variants{mask | kXLock};
      if (impl_->num_lock != 0) {
        variants.push_back(mask | impl_->num_lock);
        variants.push_back(mask | kXLock | impl_->num_lock);
      }
      for (unsigned variant : variants) {
        if (trapped(x, display, [&] {
              x.grab_key(display, keycode, variant, impl_->root, 0, kGrabModeAsync, kGrabModeAsync);
            }) == 0) {
          grab.held.push_back(variant);
        }
      }
      impl_->grabs.push_back(std::move(grab));
    }
  }
  // Syncing may have queued key events that the listener's poll will not see on the socket.
  impl_->wake();
  return result;
}

Result<void> GlobalHotkeys::unregister_all() {
  if (!available()) return fail("Global shortcuts need an X display");
  const XApi& x = *impl_->x;
  {
    std::lock_guard lock(impl_->mutex);
    XDisplay* display = impl_->display;
    trapped(x, display, [&] {
      for (const auto& grab : impl_->grabs) {
        for (unsigned mask : grab.held) x.ungrab_key(display, grab.keycode, mask, impl_->root);
      }
    });
    impl_->grabs.clear();
  }
  impl_->wake();
  return {};
}

}  // namespace orvo_desktop::framework
