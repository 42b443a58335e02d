/*
 * Turns the page's JSON description of a menu into native entries and carries one menu from the
 * gate to its answer. The text is parsed with everything below the deepest level cut off, read
 * into a tree of Item, and built into entries beside a flat list of actions; the number in an
 * entry's id is its index in that list. A menu event stores this number in Popup, and popup_menu
 * takes it after the menu has closed and looks it up in the actions of the same menu. Popup's
 * permit admits one menu at a time and is back before the answer goes out.
 */
#include "popup/popup.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/json_kind.h"

namespace orvo_desktop::popup {
using framework::Json;
using framework::MenuItem;
using framework::MenuItemPtr;
using framework::Result;

namespace {

// The order is part of the format: the array form of an entry is read by position, and read_item
// uses the same positions as indices, 0 for the type up to 6 for the submenu.
constexpr const char* kFields[] = {"type", "id", "label", "enabled", "checked", "url", "submenu"};
constexpr std::size_t kArrayLength = std::size(kFields);

// Every number is "a number" here.
const char* kind_of(const Json& v) { return v.is_number() ? "a number" : framework::kind_name(v); }

// A reading failure: the argument it belongs to and what was wrong.
struct Problem {
  std::string key;
  std::string why;
};
// Thrown out of the parser's callback to stop the parse at once. It is no Json::exception, so
// parse_unique can tell it from a syntax error.
struct DuplicateMember {
  Problem problem;
};

// How deep in the argument text the entries of the deepest built level sit: the arguments
// object, then per level a list and its entries; an entry's own members one further. Below
// that, a level-3 submenu's list is kept, empty.
constexpr int kKeptDepth = 2 * static_cast<int>(kMaxDepth) + 3;

// Parses the argument text, refusing a member that an object holds twice (a plain parse
// would keep only the last one). Whatever nests below the deepest level a menu shows is
// dropped while parsing, never built: a tree of any depth reads in the same few levels.
std::optional<Problem> parse_unique(std::string_view text, Json& out) {
  // The member names of the open objects, innermost last, in one list: an entry has a few
  // members, and a tree has hundreds of thousands of entries. An object past a few dozen
  // members is checked through a set of its own instead.
  constexpr std::size_t kScanned = 32;
  struct Open {
    // Where this object's names begin in the shared list; they run to its end while the object is
    // the innermost one.
    std::size_t first;
    // Null until the object has more than kScanned names; from then on the set holds them all and
    // the shared list none of them.
    std::unique_ptr<std::set<std::string>> many;
  };
  std::vector<Open> open;
  std::vector<std::string> names;
  // The argument being parsed, so that a duplicate deep inside "at" is reported under "at".
  std::string top_key;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // With kMaxDepth 3 the limit is 9. The items list sits at depth 1, its entries at 2 and their
    // members at 3; each level adds two, so a level-3 entry sits at 8 and its members at 9. The
    // entries of its submenu, at 10, are dropped before their names are looked at.
    if (depth > kKeptDepth) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
        open.push_back({names.size(), nullptr});
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) {
          // Cuts off the closed object's names, so the enclosing object's names are again the last
          // in the list.
          names.resize(open.back().first);
          open.pop_back();
        }
        break;
      case Json::parse_event_t::key: {
        if (open.empty()) break;
        const std::string& name = parsed.get_ref<const std::string&>();
        // Set before the check below, so an argument given twice is reported under its own name.
        if (open.size() == 1) top_key = name;
        Open& o = open.back();
        bool seen = false;
        if (o.many) {
          seen = !o.many->insert(name).second;
        } else {
          seen = std::find(names.begin() + static_cast<std::ptrdiff_t>(o.first), names.end(),
                           name) != names.end();
          names.push_back(name);
          // The 33rd name moves the object's names into a set, which keeps the check cheap for
          // large objects. The result of the scan is already in seen, so a duplicate that is
          // itself the 33rd name is not lost in the set.
          if (names.size() - o.first > kScanned) {
            o.many = std::make_unique<std::set<std::string>>(
                names.begin() + static_cast<std::ptrdiff_t>(o.first), names.end());
            names.resize(o.first);
          }
        }
        if (seen) throw DuplicateMember{{top_key, "member \"" + name + "\" given twice"}};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    out = Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& d) {
    return d.problem;
  } catch (const Json::exception& e) {
    // A syntax error belongs to no single argument and is filed under "items".
    return Problem{"items", e.what()};
  }
  if (!out.is_object()) return Problem{"items", "the arguments are not an object"};
  return std::nullopt;
}

// The match is exact and case-sensitive: "normal" is found, "Normal" is not.
std::optional<Kind> kind_named(const std::string& text) {
  static const std::pair<const char*, Kind> names[] = {
      {"normal", Kind::Normal}, {"separator", Kind::Separator}, {"checkbox", Kind::Checkbox},
      {"radio", Kind::Radio},   {"share", Kind::Share},
  };
  for (const auto& [name, kind] : names)
    if (text == name) return kind;
  return std::nullopt;
}

// Walks the parsed tree, read_list and read_item calling each other. The path grows on the way
// down, as in items[1].submenu[0].label, and the first failure stores it in problem and ends the
// whole walk. The recursion is bounded because parse_unique has already cut the tree.
class ItemReader {
 public:
  std::optional<std::string> problem;

  bool read_list(const Json& v, const std::string& path, std::vector<Item>& out) {
    if (!v.is_array()) return bad(path, "expected an array of entries, got " + kind(v));
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Item item;
      if (!read_item(v[i], path + "[" + std::to_string(i) + "]", item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

 private:
  static std::string kind(const Json& v) { return kind_of(v); }

  bool bad(const std::string& path, const std::string& why) {
    problem = path + ": " + why;
    return false;
  }

  bool read_item(const Json& v, const std::string& path, Item& out) {
    // Points into v, in the order of kFields; null means the member is absent. Both forms of an
    // entry fill it, so the checks below are shared. Object members with other names are never
    // looked up.
    const Json* fields[kArrayLength] = {};
    if (v.is_object()) {
      for (std::size_t f = 0; f < kArrayLength; ++f) {
        auto it = v.find(kFields[f]);
        if (it != v.end()) fields[f] = &*it;
      }
    } else if (v.is_array()) {
      if (v.size() != kArrayLength)
        return bad(path,
                   "an entry given as an array has 7 elements, not " + std::to_string(v.size()));
      for (std::size_t f = 0; f < kArrayLength; ++f) fields[f] = &v[f];
    } else {
      return bad(path, "expected an entry (an object or an array), got " + kind(v));
    }
    // An absent member and an explicit null both leave the target empty and count as success.
    auto text = [&](std::size_t f, std::optional<std::string>& to) {
      const Json* j = fields[f];
      if (!j || j->is_null()) return true;
      if (!j->is_string())
        return bad(path + "." + kFields[f], "expected a string or null, got " + kind(*j));
      to = j->get<std::string>();
      return true;
    };
    auto flag = [&](std::size_t f, std::optional<bool>& to) {
      const Json* j = fields[f];
      if (!j || j->is_null()) return true;
      if (!j->is_boolean())
        return bad(path + "." + kFields[f], "expected a boolean or null, got " + kind(*j));
      to = j->get<bool>();
      return true;
    };
    std::optional<std::string> type;
    // Stops at the first member of a wrong kind, in this order. The name of the type is checked
    // only after all six have passed.
    if (!text(0, type) || !text(1, out.id) || !text(2, out.label) || !flag(3, out.enabled) ||
        !flag(4, out.checked) || !text(5, out.url))
      return false;
    if (type) {
      out.type = kind_named(*type);
      if (!out.type) return bad(path + ".type", "unknown entry type \"" + *type + "\"");
    }
    // An empty list still sets submenu, and build_popup_items then makes a submenu without
    // children; null or no member leaves a plain entry.
    if (const Json* sub = fields[6]; sub && !sub->is_null()) {
      out.submenu.emplace();
      if (!read_list(*sub, path + ".submenu", *out.submenu)) return false;
    }
    return true;
  }
};

std::optional<Problem> read_position(const Json& v, std::optional<Position>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object())
    return Problem{"at", std::string("expected {x, y} or null, got ") + kind_of(v)};
  Position p;
  for (auto [name, to] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}}) {
    auto it = v.find(name);
    if (it == v.end()) return Problem{"at", std::string("missing ") + name};
    if (!it->is_number())
      return Problem{"at", std::string(name) + ": expected a number, got " + kind_of(*it)};
    *to = it->get<double>();
  }
  // Written only when both numbers were read, so a failure leaves no half-filled position.
  out = p;
  return std::nullopt;
}

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_scalars(const std::string& text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // This is the first byte of the scalar value after the last one allowed, so the cut never
    // splits a character. With limit 120, a text of 121 four-byte characters is cut at byte 480.
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

Result<PopupArgs> read_popup_args(std::string_view args_text, const InvalidArgument& invalid) {
  Json args;
  if (auto p = parse_unique(args_text, args)) return invalid(p->key.c_str(), p->why);
  PopupArgs out;
  auto items = args.find("items");
  // Only a missing member ends here; an explicit null goes on to read_list and fails there as a
  // wrong kind.
  if (items == args.end()) return invalid("items", "command popup_menu missing required key items");
  ItemReader reader;
  if (!reader.read_list(*items, "items", out.items)) return invalid("items", *reader.problem);
  if (auto at = args.find("at"); at != args.end()) {
    if (auto p = read_position(*at, out.at)) return invalid("at", p->why);
  }
  return out;
}

// Every level appends to the same actions list, which is what makes the numbers unique over the
// whole menu.
Result<std::vector<MenuItemPtr>> build_popup_items(const std::vector<Item>& items,
                                                   std::size_t depth,
                                                   std::vector<PopupAction>& actions) {
  std::vector<MenuItemPtr> entries;
  // Not an error: the submenu at the deepest level is still shown, with no children.
  if (depth > kMaxDepth) return entries;
  const std::size_t count = std::min(items.size(), kMaxEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    const Kind kind = item.type.value_or(Kind::Normal);
    // Tested first, so a separator's label, id and submenu are ignored.
    if (kind == Kind::Separator) {
      entries.push_back(MenuItem::separator());
      continue;
    }
    std::string label = first_scalars(item.label.value_or(""), kMaxLabel);
    // Only an explicit false disables; an unset value compares unequal to false.
    const bool enabled = item.enabled != false;
    // Tested before the other kinds, so an entry with a submenu is a submenu whatever its type. It
    // gets no number and no action.
    if (item.submenu) {
      MenuItemPtr sub = MenuItem::submenu(std::move(label), enabled);
      auto children = build_popup_items(*item.submenu, depth + 1, actions);
      if (!children) return children;
      for (auto& child : children.value())
        if (auto r = sub->append(std::move(child)); !r) return framework::Failure{r.error()};
      entries.push_back(std::move(sub));
      continue;
    }
    // The number is the index at which this entry's action is appended below, so nothing may be
    // added to actions in between.
    std::string id = std::string(kPopupPrefix) + std::to_string(actions.size());
    auto made =
        kind == Kind::Checkbox || kind == Kind::Radio
            ? MenuItem::check(std::move(id), std::move(label), enabled, item.checked == true)
            : MenuItem::plain(std::move(id), std::move(label), enabled);
    if (!made) return framework::Failure{made.error()};
    entries.push_back(std::move(made.value()));
    // A Url action is made only when there is a link, which answer_for relies on; a share entry
    // without one answers with its id.
    if (kind == Kind::Share && item.url)
      actions.push_back({PopupAction::Kind::Url, item.url});
    else
      actions.push_back({PopupAction::Kind::Id, item.id});
  }
  return entries;
}

void Popup::choose(std::size_t index) {
  std::lock_guard lock(mutex_);
  chosen_ = index;
}

std::optional<std::size_t> Popup::take_choice() {
  std::lock_guard lock(mutex_);
  // Leaves none behind, so a later menu cannot take this choice.
  return std::exchange(chosen_, std::nullopt);
}

void select_popup_item(Popup& popup, std::string_view id) {
  if (id.substr(0, kPopupPrefix.size()) != kPopupPrefix) return;
  std::string_view digits = id.substr(kPopupPrefix.size());
  // std::from_chars accepts no leading plus, so one is removed here; "++7" still has one left and
  // fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The second test refuses trailing characters, as in "7x"; a number too large for size_t fails
  // the first.
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  popup.choose(index);
}

namespace {

// The origin gate, then the caller's window.
std::optional<framework::Failure> caller_refusal(PopupHost& host) {
  // Asked first, so a refused origin gets no further, not even to the window's label.
  if (auto gate = host.check_origin(); !gate) return framework::fail(gate.error());
  const std::string label = host.window_label();
  if (label != "main" && label != "floating")
    return framework::fail("Context menus require a player window");
  return std::nullopt;
}

// What the page gets once the menu has closed.
framework::CommandResult answer_for(PopupHost& host, const PopupHost::Shown& shown,
                                    const PopupHost::Taken& choice) {
  if (!shown) return framework::fail(shown.error());
  if (!choice) return framework::fail(choice.error());
  const std::vector<PopupAction>& actions = shown.value();
  const std::optional<std::size_t> index = choice.value();
  // No choice and a number past the shown entries are both answered with null.
  if (!index || *index >= actions.size()) return Json(nullptr);
  const PopupAction& action = actions[*index];
  if (action.kind == PopupAction::Kind::Id) return action.text ? Json(*action.text) : Json(nullptr);
  auto opened = host.open_https_link(*action.text);
  if (!opened) return framework::fail(opened.error());
  return Json(nullptr);
}

}  // namespace

void popup_menu(Popup& popup, std::shared_ptr<PopupHost> host,
                std::shared_ptr<const PopupArgs> args,
                std::function<void(framework::CommandResult)> answer) {
  if (auto refused = caller_refusal(*host)) {
    answer(*refused);
    return;
  }
  if (!popup.try_take()) {
    answer(framework::fail("A menu is already open"));
    return;
  }
  // From here every way out gives the permit back, before the page hears the answer; should
  // a job be dropped unanswered, the permit comes back with it.
  struct Permit {
    explicit Permit(Popup& p) : popup(p) {}
    Permit(const Permit&) = delete;
    Popup& popup;
    // Keeps the permit from being released twice, once by finish and again by the destructor.
    bool held = true;
    void give_back() {
      if (std::exchange(held, false)) popup.give_back();
    }
    ~Permit() { give_back(); }
  };
  // Shared because finish is copied into the callbacks. When the last copy goes without having
  // been called, the destructor gives the permit back.
  auto permit = std::make_shared<Permit>(popup);
  auto finish = [permit, answer = std::move(answer)](framework::CommandResult r) {
    permit->give_back();
    answer(std::move(r));
  };
  // The captures keep the host and the arguments alive until the callback is gone, though args is
  // not read inside.
  host->show(*args, [host, args, finish](PopupHost::Shown shown) mutable {
    if (!shown) {
      finish(framework::fail(shown.error()));
      return;
    }
    // The choice is taken only after show has reported, and is paired with the actions of that
    // same menu.
    host->take_choice([host, shown = std::move(shown), finish](PopupHost::Taken taken) mutable {
      finish(answer_for(*host, shown, taken));
    });
  });
}

}  // namespace orvo_desktop::popup
