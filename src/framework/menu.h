#pragma once
// Menus described independently of the toolkit: entries with string ids (plain, check,
// submenu and the predefined standard entries), accelerators, and menus built from them.
// An entry's label and enabled state may be changed from any thread after it is shown; the
// code showing it watches the entry through an observer.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace orvo_desktop::framework {

// The predefined entries: their labels, accelerators and actions are the framework's.
enum class StandardItem {
  Separator,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Maximize,
};

// A key with modifiers. `key` is the toolkit's key name ("n", "comma", "F11").
struct Accelerator {
  bool shift = false;
  bool alt = false;
  bool control = false;
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Reads "Shift", "Alt" and "CmdOrCtrl" (the Control key here) joined to one key by "+", as
// in "Shift+CmdOrCtrl+L" or "Alt+CmdOrCtrl+1". Modifiers may come in any order, each once.
Result<Accelerator> parse_accelerator(std::string_view text);

// A coordinate of a page's position, in whole pixels of an extent of `extent` pixels: values
// outside it, however far, land on its nearest edge (and a value that is not a number on 0),
// so that no conversion leaves the range of an int.
int clamp_to_extent(double v, int extent);

class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;

// Told that an entry's label or enabled state changed, on the thread that changed it.
class MenuItemObserver {
 public:
  enum class Change { Label, Enabled };
  virtual ~MenuItemObserver() = default;
  virtual void changed(MenuItem& item, Change change) = 0;
  // True once whatever showed the entry is gone; such observers are dropped.
  virtual bool expired() const { return false; }
};

class MenuItem {
 public:
  enum class Kind { Plain, Check, Submenu, Standard };

  static Result<MenuItemPtr> plain(std::string id, std::string label, bool enabled,
                                   std::optional<std::string_view> accelerator = std::nullopt);
  static Result<MenuItemPtr> check(std::string id, std::string label, bool enabled, bool checked,
                                   std::optional<std::string_view> accelerator = std::nullopt);
  static MenuItemPtr submenu(std::string label, bool enabled = true);
  static MenuItemPtr standard(StandardItem which);
  static MenuItemPtr separator() { return standard(StandardItem::Separator); }

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  StandardItem standard_item() const { return standard_; }
  const std::optional<Accelerator>& accelerator() const { return accelerator_; }
  bool checked() const { return checked_; }

  std::string label() const;
  bool enabled() const;
  std::vector<MenuItemPtr> children() const;

  // Submenus only.
  Result<void> append(MenuItemPtr child);
  Result<void> set_label(std::string label);
  Result<void> set_enabled(bool enabled);

  void add_observer(std::shared_ptr<MenuItemObserver> observer);

  MenuItem(Kind kind, std::string id, std::string label, bool enabled);

 private:
  static Result<MenuItemPtr> with_accelerator(MenuItemPtr item,
                                              std::optional<std::string_view> accelerator);
  void notify(MenuItemObserver::Change change);

  const Kind kind_;
  const std::string id_;
  StandardItem standard_ = StandardItem::Separator;
  std::optional<Accelerator> accelerator_;
  bool checked_ = false;

  mutable std::mutex mutex_;
  std::string label_;
  bool enabled_ = true;
  std::vector<MenuItemPtr> children_;
  std::vector<std::shared_ptr<MenuItemObserver>> observers_;
};

// A menu: the entries of a popup, or the submenus of an application's menu bar.
class Menu {
 public:
  Result<void> append(MenuItemPtr item);
  std::vector<MenuItemPtr> items() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MenuItemPtr> items_;
};
using MenuPtr = std::shared_ptr<Menu>;

}  // namespace orvo_desktop::framework
