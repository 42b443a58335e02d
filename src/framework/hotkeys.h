#pragma once
// Global shortcuts: keys taken for the whole desktop session, whichever window has the
// focus. Each press and release of a registered shortcut reaches one handler.
#include <functional>
#include <memory>
#include <string>

#include "framework/result.h"

namespace orvo_desktop::framework {

enum class KeyState { Pressed, Released };

// Modifier bits of a shortcut.
inline constexpr unsigned kShiftKey = 1, kControlKey = 2, kAltKey = 4, kSuperKey = 8;

struct Shortcut {
  unsigned modifiers = 0;
  std::string code;  // a KeyboardEvent code value, e.g. "MediaPlayPause"
  bool operator==(const Shortcut&) const = default;
};

// What the application needs of a global-shortcut service.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Takes the shortcut; fails when it is unknown, not on the keyboard, or another program
  // holds it. Registering a shortcut already held is success.
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  // Gives back every shortcut this service holds.
  virtual Result<void> unregister_all() = 0;
};

// The X11 service: a connection of its own to the X server (libX11 is loaded at run time),
// passive key grabs on the root window, and one thread that reads the key events and calls
// the handler. Without an X display (or without libX11) the service stays unavailable and
// every registration fails; nothing is printed.
class GlobalHotkeys final : public HotkeyService {
 public:
  using Handler = std::function<void(const Shortcut&, KeyState)>;

  // The handler runs on the service's own thread, never with a lock of the service held.
  // display_name empty: the display named by $DISPLAY.
  explicit GlobalHotkeys(Handler handler, const std::string& display_name = {});
  ~GlobalHotkeys() override;
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  bool available() const;
  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_all() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo_desktop::framework
