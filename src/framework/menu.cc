/*
 * Turns accelerator texts into key names with modifier flags, and keeps a tree of shared menu
 * entries whose label and enabled state can change later. Entries come from factory functions;
 * those that may carry an accelerator pass through one parsing step, so a bad text yields a
 * failure instead of an entry. Reads and changes of an entry's label, enabled state and children
 * go through its mutex. A changed label or enabled state is then announced to the observers, which
 * read the new value back through the getters.
 */
#include "framework/menu.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvo_desktop::framework {
namespace {

struct KeyName {
  std::string_view written;
  std::string_view key;
};

// Punctuation and named keys, as written in an accelerator and as the toolkit names them.
constexpr std::array<KeyName, 28> kKeyNames{{
    {",", "comma"},        {".", "period"},
    {"/", "slash"},        {";", "semicolon"},
    {"'", "apostrophe"},   {"[", "bracketleft"},
    {"]", "bracketright"}, {"\\", "backslash"},
    {"-", "minus"},        {"=", "equal"},
    {"`", "grave"},        {"Plus", "plus"},
    {"Space", "space"},    {"Enter", "Return"},
    {"Return", "Return"},  {"Escape", "Escape"},
    {"Tab", "Tab"},        {"Backspace", "BackSpace"},
    {"Delete", "Delete"},  {"Insert", "Insert"},
    {"Up", "Up"},          {"Down", "Down"},
    {"Left", "Left"},      {"Right", "Right"},
    {"Home", "Home"},      {"End", "End"},
    {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
}};

// Letters come out in lower case, so "a" and "A" are the same key. Longer names must match
// exactly: "Enter" gives "Return", while "enter" gives nullopt.
std::optional<std::string> key_name(std::string_view k) {
  if (k.size() == 1) {
    const char c = k[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  for (const auto& n : kKeyNames)
    if (n.written == k) return std::string(n.key);
  // Function keys F1 to F24.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F' &&
      std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      k[1] != '0') {
    // At most two digits get this far, so stoi can neither throw nor overflow. "F05" was refused
    // above for its leading zero; "F25" fails the range check below.
    const int n = std::stoi(std::string(k.substr(1)));
    if (n >= 1 && n <= 24) return std::string(k);
  }
  return std::nullopt;
}

}  // namespace

// Splits at each "+"; the last part is the key and those before it are modifiers.
// "CmdOrCtrl+Shift+A" sets control and shift and gives the key "a". Since "+" always separates,
// the plus key has to be written "Plus".
Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string written(text);
  auto bad = [&](const std::string& why) {
    return fail("invalid accelerator \"" + written + "\": " + why);
  };
  Accelerator out;
  std::vector<std::string_view> parts;
  // The key may itself be "+"-free punctuation; a trailing "+" would leave an empty key.
  std::size_t start = 0;
  // At least one part is pushed whatever the text, so parts.back() below is valid. Both "" and
  // "Shift+" end in an empty part and are refused with "no key".
  while (true) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Modifiers may come in any order but must precede the key: "A+Shift" fails because "A" is no
    // modifier.
    bool* flag = parts[i] == "Shift"       ? &out.shift
                 : parts[i] == "Alt"       ? &out.alt
                 : parts[i] == "CmdOrCtrl" ? &out.control
                                           : nullptr;
    if (!flag) return bad("unknown modifier \"" + std::string(parts[i]) + "\"");
    if (*flag) return bad("modifier \"" + std::string(parts[i]) + "\" given twice");
    *flag = true;
  }
  const std::string_view key = parts.back();
  if (key.empty()) return bad("no key");
  auto name = key_name(key);
  if (!name) return bad("unknown key \"" + std::string(key) + "\"");
  out.key = std::move(*name);
  return out;
}

// Maps a coordinate into 0 to extent - 1. With extent 100, 42.7 gives 42, 250 gives 99 and -3
// gives 0; an extent of zero or less always gives 0.
int clamp_to_extent(double v, int extent) {
  const int last = std::max(extent - 1, 0);
  if (!(v > 0)) return 0;  // also a NaN
  // Compared as doubles before the cast, because converting a double outside int's range is
  // undefined; infinity ends here too.
  if (v >= static_cast<double>(last)) return last;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------- entries

MenuItem::MenuItem(Kind kind, std::string id, std::string label, bool enabled)
    : kind_(kind), id_(std::move(id)), label_(std::move(label)), enabled_(enabled) {}

Result<MenuItemPtr> MenuItem::plain(std::string id, std::string label, bool enabled,
                                    std::optional<std::string_view> accelerator) {
  return with_accelerator(
      std::make_shared<MenuItem>(Kind::Plain, std::move(id), std::move(label), enabled),
      accelerator);
}

Result<MenuItemPtr> MenuItem::check(std::string id, std::string label, bool enabled, bool checked,
                                    std::optional<std::string_view> accelerator) {
  auto item = std::make_shared<MenuItem>(Kind::Check, std::move(id), std::move(label), enabled);
  // No lock is needed yet: the entry has not been handed to anyone.
  item->checked_ = checked;
  return with_accelerator(std::move(item), accelerator);
}

// An absent accelerator leaves the entry as it is, but an empty text counts as given and fails in
// parsing.
Result<MenuItemPtr> MenuItem::with_accelerator(MenuItemPtr item,
                                               std::optional<std::string_view> accelerator) {
  if (!accelerator) return item;
  auto a = parse_accelerator(*accelerator);
  if (!a) return Failure{a.error()};
  item->accelerator_ = std::move(a.value());
  return item;
}

MenuItemPtr MenuItem::submenu(std::string label, bool enabled) {
  return std::make_shared<MenuItem>(Kind::Submenu, std::string(), std::move(label), enabled);
}

MenuItemPtr MenuItem::standard(StandardItem which) {
  auto item = std::make_shared<MenuItem>(Kind::Standard, std::string(), std::string(), true);
  item->standard_ = which;
  return item;
}

std::string MenuItem::label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// The caller gets its own list and can walk it without the lock, but the entries in it are the
// shared ones.
std::vector<MenuItemPtr> MenuItem::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

// Appending sends no notification, unlike set_label and set_enabled.
Result<void> MenuItem::append(MenuItemPtr child) {
  if (kind_ != Kind::Submenu) return fail("only a submenu holds entries");
  if (!child) return fail("no menu entry to append");
  std::lock_guard lock(mutex_);
  children_.push_back(std::move(child));
  return {};
}

Result<void> MenuItem::set_label(std::string label) {
  if (kind_ == Kind::Standard) return fail("a standard entry keeps its own label");
  {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
  }
  // Must stay outside the block above, since notify takes the same mutex. It runs even when the
  // new label equals the old one.
  notify(MenuItemObserver::Change::Label);
  return {};
}

Result<void> MenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  notify(MenuItemObserver::Change::Enabled);
  return {};
}

void MenuItem::add_observer(std::shared_ptr<MenuItemObserver> observer) {
  std::lock_guard lock(mutex_);
  // Expired observers are dropped here, when another is added, so the list does not keep growing
  // with dead ones.
  std::erase_if(observers_, [](const auto& o) { return o->expired(); });
  observers_.push_back(std::move(observer));
}

void MenuItem::notify(MenuItemObserver::Change change) {
  // The copied pointers keep each observer alive during its call, and an observer added meanwhile
  // cannot disturb the loop; it hears of the next change.
  std::vector<std::shared_ptr<MenuItemObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  // Outside the lock: an observer reads the entry's current values.
  for (auto& o : observers) o->changed(*this, change);
}

// ---------------------------------------------------------------- menus

Result<void> Menu::append(MenuItemPtr item) {
  if (!item) return fail("no menu entry to append");
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  return {};
}

std::vector<MenuItemPtr> Menu::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace orvo_desktop::framework
