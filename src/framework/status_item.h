#pragma once
// Status-area icons: an item on the session bus in the protocol current status areas speak
// (the watcher/host pair of the desktop's panel), with its menu exported as a D-Bus menu.
// Items are found by their identifier; there is one process-wide set of them.
//
// An item counts as built as soon as it is exported, whether or not a status area is
// there: it registers with the watcher whenever one appears on the bus, so a panel that
// starts (or restarts) later still shows it. Every function here runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/result.h"
#include "framework/window.h"

namespace orvo_desktop::framework {

// An RGBA image, 8 bits a channel, rows top to bottom, no padding.
struct OwnedImage {
  std::vector<unsigned char> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes PNG bytes into RGBA (an image without alpha gets an opaque one).
Result<OwnedImage> decode_png(std::span<const unsigned char> png);

// The item's icon in the bus form: each pixel as A, R, G, B bytes (32-bit ARGB in network
// byte order).
std::vector<unsigned char> rgba_to_network_argb(const OwnedImage& image);

struct StatusMenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// A place on the screen in the pixels of whoever reported it. A status area drawn by a
// toolkit that scales (the desktop's panel at a scale of 2, say) reports its own logical
// pixels: the physical ones divided by its scale.
enum class ScreenUnit { Physical, Logical };
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  ScreenUnit unit = ScreenUnit::Logical;
  bool operator==(const ScreenRect&) const = default;
};

// What the status area reports of the icon. The host tells a click by its release only and
// gives a point, not the icon's rectangle: the rectangle is then a zero-size one there.
struct StatusItemEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  ScreenRect position;  // the pointer, a zero-size rectangle
  ScreenRect rect;      // the icon
};

struct StatusItemSettings {
  std::string id;
  std::string title;
  OwnedImage icon;
  std::string tooltip;
  std::vector<StatusMenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const StatusItemEvent&)> on_event;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  // The item's bus name and whether a watcher has taken its registration.
  virtual std::string bus_name() const = 0;
  virtual bool registered() const = 0;
};
using StatusItemPtr = std::shared_ptr<StatusItem>;

// Builds and exports an item; fails when an item with that identifier exists or the menu
// cannot be made.
Result<StatusItemPtr> add_status_item(StatusItemSettings settings);
StatusItemPtr find_status_item(const std::string& id);
// Withdraws the item from the bus; gives it back when it existed.
StatusItemPtr remove_status_item(const std::string& id);

}  // namespace orvo_desktop::framework
