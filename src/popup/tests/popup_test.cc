/*
 * Tests the popup code in the order a command passes through it: reading the argument text,
 * building the entries, storing the chosen number, and the flow from gate to answer. Reading is
 * checked by values and error texts, building by rendering the entries to lines and comparing
 * whole trees. The flow runs against FakeHost, which answers within each call, so run_flow can
 * return the result directly. Command and fake host must share one Popup, because the menu event
 * the host delivers is stored there and taken from there.
 */
#include "popup/popup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace orvo_desktop::popup {
namespace {

using framework::Json;
using framework::MenuItem;
using framework::MenuItemPtr;

// Puts both the argument's name and the reason into the text, so one comparison checks the two:
// "invalid `at`: missing y".
InvalidArgument invalid() {
  return [](const char* key, const std::string& why) {
    return framework::fail(std::string("invalid `") + key + "`: " + why);
  };
}

framework::Result<PopupArgs> read_args(const std::string& text) {
  return read_popup_args(text, invalid());
}

// The object form also carries an unknown member whose nested type would be an error in an entry;
// it must be skipped unread. The submenu holds one empty entry, which still counts as one.
TEST(ReadPopupArgs, ObjectAndSevenElementArrayFormsReadTheSameEntry) {
  for (const char* text : {
           R"({"items":[{"type":"checkbox","id":"a","label":"A","enabled":false,"checked":true,
               "url":"https://x.test/","submenu":[{}],"other":[1,{"type":7}]}]})",
           R"({"items":[["checkbox","a","A",false,true,"https://x.test/",[{}]]]})",
       }) {
    auto r = read_args(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    ASSERT_EQ(r.value().items.size(), 1u);
    const Item& item = r.value().items[0];
    EXPECT_EQ(item.type, Kind::Checkbox);
    EXPECT_EQ(item.id, "a");
    EXPECT_EQ(item.label, "A");
    EXPECT_EQ(item.enabled, false);
    EXPECT_EQ(item.checked, true);
    EXPECT_EQ(item.url, "https://x.test/");
    ASSERT_TRUE(item.submenu);
    EXPECT_EQ(item.submenu->size(), 1u);
    // A missing position stays none instead of becoming 0,0.
    EXPECT_FALSE(r.value().at);
  }
}

// An empty object, seven nulls by name and seven nulls by position must all give an entry with
// nothing set.
TEST(ReadPopupArgs, NullAndMissingMembersAreNone) {
  for (const char* text : {R"({"items":[{}]})",
                           R"({"items":[{"type":null,"id":null,"label":null,"enabled":null,
                               "checked":null,"url":null,"submenu":null}]})",
                           R"({"items":[[null,null,null,null,null,null,null]]})"}) {
    auto r = read_args(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    const Item& item = r.value().items[0];
    EXPECT_FALSE(item.type || item.id || item.label || item.enabled || item.checked || item.url ||
                 item.submenu)
        << text;
  }
}

// The second case gives y before x and adds a member z: the values go by name, and the extra
// member is ignored.
TEST(ReadPopupArgs, PositionIsTwoNumbersOrNone) {
  struct Case {
    const char* text;
    std::optional<Position> at;
  } cases[] = {
      {R"({"items":[],"at":{"x":10,"y":20.5}})", Position{10, 20.5}},
      {R"({"items":[],"at":{"y":2,"x":-1,"z":"skipped"}})", Position{-1, 2}},
      {R"({"items":[],"at":null})", std::nullopt},
      {R"({"items":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_args(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    // Stops here on a mismatch, since the comparison below reads through the optional.
    ASSERT_EQ(r.value().at.has_value(), c.at.has_value()) << c.text;
    if (c.at) {
      EXPECT_EQ(r.value().at->x, c.at->x);
      EXPECT_EQ(r.value().at->y, c.at->y);
    }
  }
}

TEST(ReadPopupArgs, AMemberGivenTwiceIsFoundInObjectsOfAnySize) {
  // Past a few dozen members an object's names are checked another way: both ways, a name
  // given twice is found, at the front or the back, and names of other objects never clash.
  for (const int members : {3, 31, 32, 33, 200}) {
    // Repeats the first name and then the last one, so a search that misses either end of the list
    // is noticed.
    for (const int again : {0, members - 1}) {
      std::string entry = "{";
      // Each value is an object with an m0 of its own. These must clash neither with one another
      // nor with the outer m0.
      for (int m = 0; m < members; ++m) entry += "\"m" + std::to_string(m) + "\":{\"m0\":1},";
      const std::string twice = "m" + std::to_string(again);
      // The repeated name comes after all the others. With 32 members it is the 33rd name and is
      // still found by the scan; with 33 the names have already moved into the set, and the failed
      // insert finds it.
      auto got = read_args(R"({"items":[)" + entry + "\"" + twice + "\":0}]}");
      ASSERT_FALSE(got) << members;
      EXPECT_EQ(got.error(), "invalid `items`: member \"" + twice + "\" given twice") << members;
      // Turns the trailing comma into the closing brace. The entry then stands twice in the list,
      // which shows that equal names in neighbouring objects are accepted.
      entry.back() = '}';
      auto fine = read_args(R"({"items":[)" + entry + "," + entry + "]}");
      EXPECT_TRUE(fine) << members << ": " << (fine ? "" : fine.error());
    }
  }
}

// The cases cover duplicates at several depths, wrong kinds for each member, arrays one element
// short and one too long, and faults in the position. The paths in the expected texts show that an
// error is traced to its entry, also inside submenus.
TEST(ReadPopupArgs, DuplicatesWrongKindsAndBadShapesAreArgumentErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"items":[{"id":"a","id":"b"}]})", "invalid `items`: member \"id\" given twice"},
      {R"({"items":[{"submenu":[{"label":"x","label":"x"}]}]})",
       "invalid `items`: member \"label\" given twice"},
      {R"({"items":[],"items":[]})", "invalid `items`: member \"items\" given twice"},
      {R"({"items":[],"at":{"x":1,"x":2,"y":3}})", "invalid `at`: member \"x\" given twice"},
      {R"({"items":[{"label":5}]})",
       "invalid `items`: items[0].label: expected a string or null, got a number"},
      {R"({"items":[{},{"enabled":"yes"}]})",
       "invalid `items`: items[1].enabled: expected a boolean or null, got a string"},
      {R"({"items":[{"checked":0}]})", "items[0].checked: expected a boolean or null"},
      {R"({"items":[{"id":["a"]}]})", "items[0].id: expected a string or null, got an array"},
      {R"({"items":[{"url":{}}]})", "items[0].url: expected a string or null, got an object"},
      {R"({"items":[{"type":"button"}]})", "items[0].type: unknown entry type \"button\""},
      {R"({"items":[{"type":"Normal"}]})", "unknown entry type \"Normal\""},
      {R"({"items":[{"type":1}]})", "items[0].type: expected a string or null"},
      {R"({"items":[{"submenu":{}}]})",
       "items[0].submenu: expected an array of entries, got an object"},
      {R"({"items":[{"submenu":[{"submenu":[5]}]}]})",
       "items[0].submenu[0].submenu[0]: expected an entry (an object or an array), got a number"},
      {R"({"items":[["normal","a","A",true,false,null]]})",
       "items[0]: an entry given as an array has 7 elements, not 6"},
      {R"({"items":[["normal","a","A",true,false,null,null,null]]})",
       "an entry given as an array has 7 elements, not 8"},
      {R"({"items":[[1,null,null,null,null,null,null]]})", "items[0].type: expected a string"},
      {R"({"items":"items"})",
       "invalid `items`: items: expected an array of entries, got a string"},
      {R"({"items":null})", "items: expected an array of entries, got null"},
      {R"({"at":null})", "invalid `items`: command popup_menu missing required key items"},
      {R"({"items":[],"at":[1,2]})", "invalid `at`: expected {x, y} or null, got an array"},
      {R"({"items":[],"at":{"x":1}})", "invalid `at`: missing y"},
      {R"({"items":[],"at":{"x":"1","y":2}})", "invalid `at`: x: expected a number, got a string"},
  };
  for (const auto& c : cases) {
    auto r = read_args(c.text);
    ASSERT_FALSE(r) << c.text;
    // The expected text may be just a part of the message, so some cases leave out the prefix or
    // the end.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n  got: " << r.error();
  }
}

// ---------------------------------------------------------------- building

Item entry(std::string label, std::optional<std::string> id = std::nullopt) {
  Item i;
  i.label = std::move(label);
  i.id = std::move(id);
  return i;
}
Item of_kind(Kind kind, std::string label, std::optional<std::string> id = std::nullopt) {
  Item i = entry(std::move(label), std::move(id));
  i.type = kind;
  return i;
}
Item submenu(std::string label, std::vector<Item> children) {
  Item i = entry(std::move(label));
  // The type stays unset: the list alone makes the entry a submenu.
  i.submenu = std::move(children);
  return i;
}

// One line per entry: depth, kind, label, id and the enabled and checked marks.
void describe(const std::vector<MenuItemPtr>& entries, int depth, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    // Two spaces a level, so the expected lines show the nesting.
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    switch (e->kind()) {
      // The expected trees have "---" for each separator, so this is the kind a separator has.
      case MenuItem::Kind::Standard:
        line += "---";
        break;
      case MenuItem::Kind::Submenu:
        line += "sub " + e->label();
        break;
      // Checkbox and radio entries both end up here; the rendered line does not tell them apart.
      case MenuItem::Kind::Check:
        line += std::string(e->checked() ? "[x] " : "[ ] ") + e->label() + " " + e->id();
        break;
      case MenuItem::Kind::Plain:
        line += e->label() + " " + e->id();
        break;
    }
    if (!e->enabled()) line += " (off)";
    // The parent's line is added before its children, so the lines read from top to bottom like
    // the opened menu.
    out.push_back(line);
    if (e->kind() == MenuItem::Kind::Submenu) describe(e->children(), depth + 1, out);
  }
}

// A missing id is written as "(none)", which sets it apart from an empty one.
std::string action_text(const PopupAction& a) {
  return (a.kind == PopupAction::Kind::Url ? "url " : "id ") + a.text.value_or("(none)");
}

TEST(ReadPopupArgs, ATreeDeeperThanAMenuShowsIsCutWhileReadingNotRefused) {
  // 1000 levels, far past any limit on how deep a text may nest; at the bottom an entry
  // that would be an argument error, had it been read.
  for (const bool as_array : {false, true}) {
    std::string text = R"({"items":)";
    // Each round opens one list and one entry and stops where the submenu's value belongs: the
    // seventh element in the array form, a named member in the object form.
    for (int level = 0; level < 1000; ++level) {
      const std::string label = "\"L" + std::to_string(level) + "\"";
      text += as_array ? "[[null,null," + label + ",null,null,null,"
                       : R"([{"label":)" + label + R"(,"submenu":)";
    }
    text += R"([{"label":5}])";
    // Closes an entry and its list for each level opened above.
    for (int level = 0; level < 1000; ++level) text += as_array ? "]]" : "}]";
    // A member after the deep tree shows that the parser comes back to the arguments object
    // correctly.
    text += R"(,"at":null})";
    auto args = read_args(text);
    ASSERT_TRUE(args) << args.error();
    std::vector<PopupAction> actions;
    auto built = build_popup_items(args.value().items, 0, actions);
    ASSERT_TRUE(built);
    std::vector<std::string> tree;
    describe(built.value(), 0, tree);
    // The submenu L3 is there without children: its list was kept but everything in it was
    // dropped.
    EXPECT_EQ(tree, (std::vector<std::string>{"sub L0", "  sub L1", "    sub L2", "      sub L3"}));
  }
  // What is cut is only what lies below the deepest level; a wrong value above it, however
  // deep its own nesting, is still an error.
  const std::string nested = std::string(1000, '[') + std::string(1000, ']');
  // Only the inner brackets are dropped. The outermost array is shallow enough to be kept, so x is
  // still seen as an array and refused.
  auto bad = read_args(R"({"items":[],"at":{"x":)" + nested + R"(,"y":0}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid `at`: x: expected a number, got an array");
  // This label belongs to an entry of level 3, the last one read. Its value sits exactly at the
  // depth limit and is kept as an empty array, which is enough for the error.
  bad = read_args(R"({"items":[{"submenu":[{"submenu":[{"submenu":[{"label":)" + nested +
                  "}]}]}]}]}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid `items`: items[0].submenu[0].submenu[0].submenu[0].label: expected a "
            "string or null, got an array");
}

TEST(BuildPopupItems, NumbersClickableEntriesOverTheWholeTreeInBuildOrder) {
  // A disabled submenu is still built with its child, and the child is numbered like any other
  // entry.
  Item disabled_sub = submenu("Off", {entry("Inside", "in")});
  disabled_sub.enabled = false;
  Item off = entry("Disabled", "d");
  off.enabled = false;
  Item ticked = of_kind(Kind::Checkbox, "Tick", "t");
  ticked.checked = true;
  Item radio = of_kind(Kind::Radio, "Radio", "r");
  // A tick on an entry of normal kind has no effect; it is built as a plain entry.
  Item normal_checked = entry("Normal", "n");
  normal_checked.checked = true;
  Item share = of_kind(Kind::Share, "Share", "s");
  share.url = "https://x.test/room";
  // Without a link a share entry falls back to answering with its id.
  Item share_no_url = of_kind(Kind::Share, "Share id", "s2");
  Item separator = of_kind(Kind::Separator, "ignored", "sep");
  // The children of a separator must appear neither in the tree nor among the actions.
  separator.submenu = std::vector<Item>{entry("never")};
  Item sub_with_id = submenu("Sub", {entry("Child", "c"), submenu("Deeper", {entry("Leaf", "l")})});
  // Neither the id nor the checkbox type may matter on an entry that has a submenu.
  sub_with_id.id = "sub-id";
  sub_with_id.type = Kind::Checkbox;

  const std::vector<Item> items = {
      entry("First", "a"), separator, sub_with_id,  entry("No id"), off, ticked, radio,
      normal_checked,      share,     share_no_url, disabled_sub};
  std::vector<PopupAction> actions;
  auto built = build_popup_items(items, 0, actions);
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> tree;
  describe(built.value(), 0, tree);
  // Children are numbered before the entry that follows their submenu: Child and Leaf get 1 and 2,
  // and "No id" after them gets 3. Separators and submenus use up no number.
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "First orvo-popup-0",
                      "---",
                      "sub Sub",
                      "  Child orvo-popup-1",
                      "  sub Deeper",
                      "    Leaf orvo-popup-2",
                      "No id orvo-popup-3",
                      "Disabled orvo-popup-4 (off)",
                      "[x] Tick orvo-popup-5",
                      "[ ] Radio orvo-popup-6",
                      "Normal orvo-popup-7",
                      "Share orvo-popup-8",
                      "Share id orvo-popup-9",
                      "sub Off (off)",
                      "  Inside orvo-popup-10",
                  }));
  std::vector<std::string> got;
  for (const auto& a : actions) got.push_back(action_text(a));
  // Eleven actions for the numbers 0 to 10, in the same order; any shift between the two lists
  // would make a click answer for the wrong entry.
  EXPECT_EQ(got,
            (std::vector<std::string>{"id a", "id c", "id l", "id (none)", "id d", "id t", "id r",
                                      "id n", "url https://x.test/room", "id s2", "id in"}));
}

TEST(BuildPopupItems, CutsTreesAtTheirLimits) {
  // Five levels: levels 0 to 3 are built, the submenu at level 3 opens empty.
  std::vector<Item> deep = {entry("L4", "4")};
  // Wraps from the inside out: L3 goes around the leaf first and L0 comes last, as the outermost.
  for (int level = 3; level >= 0; --level)
    deep = {submenu("L" + std::to_string(level), std::move(deep))};
  std::vector<PopupAction> actions;
  auto built = build_popup_items(deep, 0, actions);
  ASSERT_TRUE(built);
  std::vector<std::string> tree;
  describe(built.value(), 0, tree);
  EXPECT_EQ(tree, (std::vector<std::string>{"sub L0", "  sub L1", "    sub L2", "      sub L3"}));
  // The only clickable entry lies below the deepest level, and a cut entry must leave no action
  // behind.
  EXPECT_TRUE(actions.empty());

  // 61 entries at one level (and in a submenu): the 61st is not built.
  std::vector<Item> wide;
  for (int i = 0; i < 61; ++i) wide.push_back(entry("e" + std::to_string(i)));
  std::vector<Item> two_levels = wide;
  // Replaces the first entry by a submenu of 61 entries, so both levels go past the limit in one
  // build.
  two_levels[0] = submenu("sub", wide);
  // The list is only ever appended to, so actions left from an earlier build would shift the
  // numbers and the counts.
  actions.clear();
  built = build_popup_items(two_levels, 0, actions);
  ASSERT_TRUE(built);
  ASSERT_EQ(built.value().size(), 60u);
  EXPECT_EQ(built.value()[0]->children().size(), 60u);
  EXPECT_EQ(built.value()[59]->label(), "e59");
  // The submenu gives 60 actions; the top level gives 59, because its first entry is the submenu
  // and has none.
  EXPECT_EQ(actions.size(), 60u + 59u);
  // The last of the 119 entries numbered from 0. The submenu's entries took 0 to 59, so the top
  // level continues at 60.
  EXPECT_EQ(built.value()[59]->id(), "orvo-popup-118");

  // Separators count towards the 60.
  std::vector<Item> separators(60, of_kind(Kind::Separator, ""));
  // The 61st entry, after 60 separators. It is clickable, so building it by mistake would also
  // show up in actions.
  separators.push_back(entry("late", "late"));
  actions.clear();
  built = build_popup_items(separators, 0, actions);
  ASSERT_TRUE(built);
  EXPECT_EQ(built.value().size(), 60u);
  EXPECT_TRUE(actions.empty());

  // Labels: 120 Unicode scalar values, never a cut inside a character.
  const std::string ascii130(130, 'a');
  std::string wide120;
  // Exactly at the limit with 360 bytes: kept whole, which a limit counted in bytes would not do.
  for (int i = 0; i < 120; ++i) wide120 += "\xe2\x86\x92";  // U+2192, three bytes
  std::string emoji121;
  // One character too many: 484 bytes must become 480, with the last character gone as a whole.
  for (int i = 0; i < 121; ++i) emoji121 += "\xf0\x9f\x8e\xb5";  // U+1F3B5, four bytes
  struct Case {
    std::string label;
    std::string want;
  } cases[] = {
      {ascii130, std::string(120, 'a')},
      {wide120, wide120},
      {emoji121, emoji121.substr(0, 120 * 4)},
      {"", ""},
  };
  for (const auto& c : cases) {
    actions.clear();
    built = build_popup_items({entry(c.label)}, 0, actions);
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value()[0]->label(), c.want) << c.label.size() << " bytes";
  }
}

TEST(BuildPopupItems, AHugeDeepTreeIsBuiltOnlyWithinTheLimits) {
  // 100 levels of 1000 entries, the first of each a submenu holding the next level.
  std::vector<Item> level(1000, entry("leaf", "x"));
  for (int d = 0; d < 100; ++d) {
    // A fresh list each round, because the previous one is moved into the new first entry.
    std::vector<Item> up(1000, entry("leaf", "x"));
    up[0] = submenu("s" + std::to_string(99 - d), std::move(level));
    level = std::move(up);
  }
  std::vector<PopupAction> actions;
  auto built = build_popup_items(level, 0, actions);
  ASSERT_TRUE(built);
  std::size_t depth = 0;
  std::vector<MenuItemPtr> at = built.value();
  // Follows the first entry of each level downwards. The submenu at level 3 has no children, so
  // the loop ends with depth at 4.
  while (!at.empty()) {
    EXPECT_EQ(at.size(), 60u) << "level " << depth;
    at = at[0]->children();
    ++depth;
  }
  EXPECT_EQ(depth, 4u);
  // Each of the four levels has 60 entries with one submenu among them, so 59 actions a level and
  // 236 in all.
  EXPECT_EQ(actions.size(), 4u * 59u);
}

TEST(SelectPopupItem, StoresOnlyAnUnsignedDecimalAfterThePrefix) {
  // The largest number that can be stored. With one more digit it overflows and must be refused,
  // not wrapped or clamped.
  const std::string max = std::to_string(std::numeric_limits<std::size_t>::max());
  struct Case {
    std::string id;
    std::optional<std::size_t> stored;
  } cases[] = {
      {"orvo-popup-0", 0},
      {"orvo-popup-7", 7},
      {"orvo-popup-+7", 7},
      {"orvo-popup-007", 7},
      {"orvo-popup-" + max, std::numeric_limits<std::size_t>::max()},
      {"orvo-popup-" + max + "0", std::nullopt},
      {"orvo-popup-18446744073709551616", std::nullopt},
      {"orvo-popup-", std::nullopt},
      {"orvo-popup-+", std::nullopt},
      {"orvo-popup-++7", std::nullopt},
      {"orvo-popup--1", std::nullopt},
      {"orvo-popup-7x", std::nullopt},
      {"orvo-popup- 7", std::nullopt},
      {"orvo-popup-0x7", std::nullopt},
      {"orvo-app-7", std::nullopt},
      {"tray-show", std::nullopt},
      {"ORVO-POPUP-7", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for each case, so a number stored by one cannot pass for the result of the next.
    Popup popup;
    select_popup_item(popup, c.id);
    EXPECT_EQ(popup.take_choice(), c.stored) << c.id;
    EXPECT_EQ(popup.take_choice(), std::nullopt) << "taking leaves none: " << c.id;
  }
  // A later valid event replaces an earlier one; an invalid one leaves it.
  Popup popup;
  select_popup_item(popup, "orvo-popup-2");
  // Has the prefix but no number, so the 2 stored before must survive.
  select_popup_item(popup, "orvo-popup-x");
  EXPECT_EQ(popup.take_choice(), 2u);
}

// ---------------------------------------------------------------- the command's flow

class FakeHost final : public PopupHost {
 public:
  // Must be set before the flow starts: show and take_choice both use it.
  Popup* popup = nullptr;
  framework::Result<void> origin = {};
  std::string label = "main";
  // By default the menu is shown with no entries and closed without a choice.
  Shown shown = std::vector<PopupAction>{};
  std::optional<std::string> choose;  // menu event delivered while "open"
  // When set, take_choice reports this failure and leaves the stored choice alone.
  std::optional<framework::Failure> take_failure;
  bool drop_show = false;  // the job is dropped without an answer
  framework::Result<void> opened = {};
  // The calls in the order they came, which shows how far the flow went and what it never reached.
  std::vector<std::string> calls;
  // Starts as true, so a check for false passes only if show ran and found the permit taken.
  bool permit_free_while_open = true;

  framework::Result<void> check_origin() override {
    calls.push_back("origin");
    return origin;
  }
  std::string window_label() override {
    calls.push_back("label");
    return label;
  }
  void show(const PopupArgs&, std::function<void(Shown)> done) override {
    calls.push_back("show");
    // While this menu is open, another command finds the permit taken.
    permit_free_while_open = popup->try_take();
    // A probe that did get the permit returns it, so that probing leaves the gate as it was.
    if (permit_free_while_open) popup->give_back();
    // The event comes before done, because the flow takes the choice as soon as it hears that the
    // menu has closed.
    if (choose) select_popup_item(*popup, *choose);
    // Without the call, done is destroyed when show returns, and the flow's last hold on the
    // permit goes with it.
    if (!drop_show) done(shown);
  }
  void take_choice(std::function<void(Taken)> done) override {
    calls.push_back("take");
    if (take_failure) {
      done(*take_failure);
      return;
    }
    // Reads the state that the menu event wrote, so the number makes the full trip from the id to
    // the answer.
    done(popup->take_choice());
  }
  framework::Result<void> open_https_link(const std::string& url) override {
    calls.push_back("open " + url);
    return opened;
  }
};

// Runs the command's flow; none when it never answered.
std::optional<framework::CommandResult> run_flow(Popup& popup, std::shared_ptr<FakeHost> host) {
  // The callback below may refer to this local because FakeHost calls back before popup_menu
  // returns, or not at all.
  std::optional<framework::CommandResult> out;
  host->popup = &popup;
  popup_menu(popup, host, std::make_shared<const PopupArgs>(),
             [&out, &popup](framework::CommandResult r) {
               // The permit is back before the page hears the answer.
               EXPECT_TRUE(popup.try_take());
               popup.give_back();
               out.emplace(std::move(r));
             });
  return out;
}

// The value is dumped as JSON, so the id copy reads ok "copy" with its quotes and cannot be
// mistaken for null.
std::string answer(const framework::CommandResult& r) {
  return r ? "ok " + r.value().dump() : "error " + r.error();
}

TEST(PopupMenuFlow, GateOrderAnswersAndThePermitComesBackOnEveryPath) {
  using V = std::vector<std::string>;
  // One action for each kind of answer, at the indices 0 to 3 that the ids in the cases refer to:
  // an id, no id, a link that opens and a link that is refused.
  const std::vector<PopupAction> actions = {{PopupAction::Kind::Id, "copy"},
                                            {PopupAction::Kind::Id, std::nullopt},
                                            {PopupAction::Kind::Url, "https://x.test/r"},
                                            {PopupAction::Kind::Url, "http://x.test/r"}};
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> setup;
    std::string answer;
    V calls;
  } cases[] = {
      {"an untrusted page is refused before anything else",
       [](FakeHost& h) {
         // Both the origin and the label are bad here. The expected error and the single call show
         // that the origin is checked first and ends the flow.
         h.origin = framework::fail("Untrusted desktop origin");
         h.label = "tray";
       },
       "error Untrusted desktop origin", V{"origin"}},
      {"the tray page is not a player window", [](FakeHost& h) { h.label = "tray"; },
       "error Context menus require a player window", V{"origin", "label"}},
      {"closed without a choice", [](FakeHost&) {}, "ok null",
       V{"origin", "label", "show", "take"}},
      {"the floating player's menu, an entry with an id chosen",
       [&](FakeHost& h) {
         h.label = "floating";
         h.shown = actions;
         h.choose = "orvo-popup-0";
       },
       "ok \"copy\"", V{"origin", "label", "show", "take"}},
      {"an entry without an id",
       [&](FakeHost& h) {
         h.shown = actions;
         // The entry was chosen but has no id, so the answer is the same null as for a menu closed
         // without a choice.
         h.choose = "orvo-popup-1";
       },
       "ok null", V{"origin", "label", "show", "take"}},
      {"a share link opens and answers null",
       [&](FakeHost& h) {
         h.shown = actions;
         h.choose = "orvo-popup-2";
       },
       "ok null", V{"origin", "label", "show", "take", "open https://x.test/r"}},
      {"a share link the opener refuses",
       [&](FakeHost& h) {
         h.shown = actions;
         h.choose = "orvo-popup-3";
         // The opener's refusal becomes the command's error, in place of the null that follows a
         // link that opened.
         h.opened = framework::fail("Only HTTPS links can be opened");
       },
       "error Only HTTPS links can be opened",
       V{"origin", "label", "show", "take", "open http://x.test/r"}},
      {"an index past the shown entries",
       [&](FakeHost& h) {
         h.shown = actions;
         // One past the last of the four actions. It must be answered with null, and no link may
         // be opened.
         h.choose = "orvo-popup-4";
       },
       "ok null", V{"origin", "label", "show", "take"}},
      {"the menu cannot be shown",
       [](FakeHost& h) { h.shown = framework::fail("the menu could not be shown"); },
       "error the menu could not be shown", V{"origin", "label", "show"}},
      {"the choice cannot be taken",
       [&](FakeHost& h) {
         h.shown = actions;
         // The menu was shown, but the failure to take the choice decides the answer.
         h.take_failure = framework::fail("main loop gone");
       },
       "error main loop gone", V{"origin", "label", "show", "take"}},
  };
  for (const auto& c : cases) {
    // New state and a new host for each case, so no permit, choice or recorded call carries over.
    Popup popup;
    auto host = std::make_shared<FakeHost>();
    c.setup(*host);
    const auto r = run_flow(popup, host);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(answer(*r), c.answer) << c.what;
    EXPECT_EQ(host->calls, c.calls) << c.what;
    // The refused callers never reach show, so nothing was probed for them.
    if (std::find(host->calls.begin(), host->calls.end(), "show") != host->calls.end()) {
      EXPECT_FALSE(host->permit_free_while_open) << c.what;
    }
    ASSERT_TRUE(popup.try_take()) << "the permit is back: " << c.what;
  }
}

TEST(PopupMenuFlow, AJobDroppedWithoutAnAnswerStillGivesThePermitBack) {
  Popup popup;
  auto host = std::make_shared<FakeHost>();
  host->drop_show = true;
  // No answer is expected here, and none may be made up when the permit comes back.
  EXPECT_FALSE(run_flow(popup, host));
  EXPECT_TRUE(popup.try_take());
}

TEST(PopupMenuFlow, ASecondMenuWhileOneIsOpenIsRefusedAndLeavesTheFirstAlone) {
  Popup popup;
  // Stands in for a first menu that stays open for the whole test.
  ASSERT_TRUE(popup.try_take());  // the first menu is open
  popup.choose(0);                // and its entry was chosen
  auto host = std::make_shared<FakeHost>();
  host->popup = &popup;
  host->shown = std::vector<PopupAction>{{PopupAction::Kind::Id, "x"}};
  std::optional<framework::CommandResult> out;
  // Called directly and not through run_flow, whose callback expects the permit to be free when
  // the answer arrives; here the first menu still holds it.
  popup_menu(popup, host, std::make_shared<const PopupArgs>(),
             [&out](framework::CommandResult r) { out.emplace(std::move(r)); });
  ASSERT_TRUE(out);
  EXPECT_EQ(answer(*out), "error A menu is already open");
  // The caller is checked before the permit is tried, so both gate calls appear, but nothing is
  // shown or taken.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"origin", "label"}));
  EXPECT_EQ(popup.take_choice(), 0u) << "the first menu's choice is untouched";
  EXPECT_FALSE(popup.try_take()) << "the first menu still holds the permit";
  // Returned on behalf of the first menu; after that the gate must work as before, with no trace
  // of the refused command.
  popup.give_back();
  EXPECT_TRUE(popup.try_take());
}

}  // namespace
}  // namespace orvo_desktop::popup
