/*
 * Checks the menu code without a window or a main loop: reading accelerator texts, forcing a
 * position into a window's extent, and the rules menu entries keep. The first two are tables of
 * input and expected result, with the input in the failure message. The entry tests make items
 * through factories, some of which can refuse, and then follow a change from a setter to the
 * observers.
 */
#include "framework/menu.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace orvo_desktop::framework {
namespace {

TEST(ParseAccelerator, ReadsModifiersInAnyOrderAndNamesTheKeyForTheToolkit) {
  struct Case {
    const char* text;
    // The braces give Shift, Alt, CmdOrCtrl and then the key name. Shift stays a flag and does not
    // alter the key: "Shift+CmdOrCtrl+P" gives {true, false, true, "p"}.
    Accelerator want;
  } cases[] = {
      {"CmdOrCtrl+N", {false, false, true, "n"}},
      {"CmdOrCtrl+,", {false, false, true, "comma"}},
      {"Shift+CmdOrCtrl+,", {true, false, true, "comma"}},
      {"Alt+CmdOrCtrl+N", {false, true, true, "n"}},
      {"CmdOrCtrl+Alt+N", {false, true, true, "n"}},
      {"Alt+CmdOrCtrl+0", {false, true, true, "0"}},
      {"CmdOrCtrl+[", {false, false, true, "bracketleft"}},
      {"CmdOrCtrl+]", {false, false, true, "bracketright"}},
      {"Shift+CmdOrCtrl+P", {true, false, true, "p"}},
      {"F11", {false, false, false, "F11"}},
      {"Shift+Alt+CmdOrCtrl+Space", {true, true, true, "space"}},
      {"x", {false, false, false, "x"}},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

// The last part is read as the key and those before it as modifiers, so "N+CmdOrCtrl" fails on
// "N". Modifiers are judged first: "CmdOrCtrl++" has an empty part in the middle and reports that,
// not the missing key.
TEST(ParseAccelerator, RefusesWhatNamesNoSingleKey) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "no key"},
      {"CmdOrCtrl+", "no key"},
      {"CmdOrCtrl++", "unknown modifier \"\""},
      {"Ctrl+N", "unknown modifier \"Ctrl\""},
      {"shift+N", "unknown modifier \"shift\""},
      {"Shift+Shift+N", "modifier \"Shift\" given twice"},
      {"CmdOrCtrl+NN", "unknown key \"NN\""},
      {"CmdOrCtrl+F0", "unknown key \"F0\""},
      {"CmdOrCtrl+F25", "unknown key \"F25\""},
      {"CmdOrCtrl+\xc3\xa9", "unknown key"},
      {"N+CmdOrCtrl", "unknown modifier \"N\""},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Matching a part of the message lets a row give just its beginning, as the one with the
    // two-byte letter does.
    EXPECT_NE(got.error().find(c.why), std::string::npos) << c.text << ": " << got.error();
  }
}

TEST(ClampToExtent, KeepsEveryPositionInsideTheWindow) {
  // The sanitizer build aborts on a float-to-int conversion out of range, so the far values
  // here are the fault, not only the result.
  struct Case {
    double v;
    int extent;
    // Results run from 0 to extent - 1, so 800 in 800 gives 799, while an extent of 0 still gives
    // 0. NaN compares false with every number and needs an answer of its own, here 0.
    int want;
  } cases[] = {
      {40.7, 800, 40},
      {0, 800, 0},
      {799.99, 800, 799},
      {800, 800, 799},
      {1e300, 800, 799},
      {-1e300, 800, 0},
      {-0.5, 800, 0},
      {2147483648.0, 800, 799},
      {std::numeric_limits<double>::infinity(), 800, 799},
      {-std::numeric_limits<double>::infinity(), 800, 0},
      {std::numeric_limits<double>::quiet_NaN(), 800, 0},
      {1e300, 0, 0},
      {5, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_extent(c.v, c.extent), c.want) << c.v;
}

TEST(MenuItem, AnEntryWithABadAcceleratorIsNotMade) {
  EXPECT_FALSE(MenuItem::plain("a", "A", true, "Hyper+A").ok());
  EXPECT_FALSE(MenuItem::check("a", "A", true, true, "CmdOrCtrl+").ok());
  // Enabled and checked differ here, so swapping the two arguments would show.
  auto ok = MenuItem::check("a", "A", false, true, "CmdOrCtrl+D");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->kind(), MenuItem::Kind::Check);
  EXPECT_TRUE(ok.value()->checked());
  EXPECT_FALSE(ok.value()->enabled());
  EXPECT_EQ(ok.value()->accelerator()->key, "d");
}

TEST(MenuItem, OnlySubmenusHoldEntriesAndStandardEntriesKeepTheirLabel) {
  auto plain = MenuItem::plain("a", "A", true).value();
  EXPECT_FALSE(plain->append(MenuItem::separator()).ok());
  auto sub = MenuItem::submenu("S");
  EXPECT_FALSE(sub->append(nullptr).ok());
  EXPECT_TRUE(sub->append(plain).ok());
  EXPECT_EQ(sub->children().size(), 1u);
  EXPECT_FALSE(MenuItem::standard(StandardItem::Quit)->set_label("Leave").ok());
}

class Recorder final : public MenuItemObserver {
 public:
  // Reads the item back from inside the callback, so the item's getters must be callable while it
  // notifies.
  void changed(MenuItem& item, Change change) override {
    std::lock_guard lock(mutex);
    seen.push_back(change == Change::Label
                       ? "label " + item.label()
                       : std::string("enabled ") + (item.enabled() ? "true" : "false"));
  }
  bool expired() const override { return gone; }
  std::mutex mutex;
  std::vector<std::string> seen;
  bool gone = false;
};

TEST(MenuItem, ChangesFromAnyThreadReachEveryLiveObserverAndSkipExpiredOnes) {
  auto item = MenuItem::plain("a", "A", true).value();
  auto first = std::make_shared<Recorder>();
  item->add_observer(first);
  std::thread([&] {
    // A failed ASSERT leaves just this lambda; the checks after the join still run.
    ASSERT_TRUE(item->set_label("B").ok());
    ASSERT_TRUE(item->set_enabled(false).ok());
  }).join();
  // Nothing turns a loop here, so both notices must have come before join returns. The join also
  // makes reading `seen` without the mutex sound.
  EXPECT_EQ(first->seen, (std::vector<std::string>{"label B", "enabled false"}));
  EXPECT_EQ(item->label(), "B");
  EXPECT_FALSE(item->enabled());

  // Shown again elsewhere: the first view is gone and is no longer told anything.
  first->gone = true;
  // `first` is still owned by this test, so it is expired() that must silence it, not its
  // destruction.
  auto second = std::make_shared<Recorder>();
  item->add_observer(second);
  ASSERT_TRUE(item->set_enabled(true).ok());
  EXPECT_EQ(first->seen.size(), 2u);
  EXPECT_EQ(second->seen, (std::vector<std::string>{"enabled true"}));
}

}  // namespace
}  // namespace orvo_desktop::framework
