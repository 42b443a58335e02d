/*
 * Checks how media keys are claimed and turned into player commands, without needing a display. A
 * fake hotkey service logs the calls that register_media_keys makes and can refuse chosen keys, so
 * their order and the tolerance of failures show in one list. handle_media_key is fed a shortcut
 * and key state directly, with a lambda collecting what it sends. The last test puts the real
 * service on a display it cannot use, where failures must come back as results.
 */
#include "main/media_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo_desktop {
namespace {

using framework::fail;
using framework::KeyState;
using framework::Result;
using framework::Shortcut;

// Records the calls; refuses the keys named in `held`, as when another program has them.
class FakeHotkeys : public framework::HotkeyService {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> held;

  // Logs the attempt before deciding, so a refused key still appears in `calls`, as modifiers, a
  // plus and the code: "0+MediaRewind".
  Result<void> register_shortcut(const Shortcut& shortcut) override {
    calls.push_back(std::to_string(shortcut.modifiers) + "+" + shortcut.code);
    for (const auto& code : held) {
      if (code == shortcut.code) return fail("The key " + code + " is held by another program");
    }
    return {};
  }
  Result<void> unregister_all() override {
    calls.push_back("unregister all");
    return fail("Global shortcuts need an X display");  // ignored by the caller
  }
};

TEST(RegisterMediaKeys, TakesTheFiveKeysAfterGivingAllBack) {
  FakeHotkeys hotkeys;
  hotkeys.held = {"MediaTrackNext"};
  EXPECT_TRUE(register_media_keys(hotkeys, true));
  // MediaTrackNext is refused, yet the three keys after it are still tried and the result stays
  // true.
  EXPECT_EQ(hotkeys.calls, (std::vector<std::string>{"unregister all", "0+MediaPlayPause",
                                                     "0+MediaTrackNext", "0+MediaTrackPrevious",
                                                     "0+MediaFastForward", "0+MediaRewind"}));
}

TEST(RegisterMediaKeys, DisabledOnlyGivesBack) {
  FakeHotkeys hotkeys;
  EXPECT_TRUE(register_media_keys(hotkeys, false));
  EXPECT_EQ(hotkeys.calls, std::vector<std::string>{"unregister all"});
}

TEST(HandleMediaKey, PressSendsTheCommandReleaseNothing) {
  struct Case {
    const char* code;
    KeyState state;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"MediaPlayPause", KeyState::Pressed, {"play-pause"}},
      {"MediaTrackNext", KeyState::Pressed, {"next"}},
      {"MediaFastForward", KeyState::Pressed, {"next"}},
      {"MediaTrackPrevious", KeyState::Pressed, {"previous"}},
      {"MediaRewind", KeyState::Pressed, {"previous"}},
      {"MediaStop", KeyState::Pressed, {"play-pause"}},
      {"MediaRewind", KeyState::Released, {}},
      {"MediaPlayPause", KeyState::Released, {}},
  };
  for (const auto& c : cases) {
    // A fresh list per case, so an empty expectation proves that a release sent nothing.
    std::vector<std::string> sent;
    handle_media_key(Shortcut{0, c.code}, c.state,
                     [&](std::string command) { sent.push_back(std::move(command)); });
    EXPECT_EQ(sent, c.sent) << c.code;
  }
  // The empty braces pass a callback with no target; the call must return without using it.
  handle_media_key(Shortcut{0, "MediaPlayPause"}, KeyState::Pressed, {});  // nobody to send to
}

TEST(GlobalHotkeys, WithoutADisplayFailsQuietly) {
  std::vector<std::string> seen;
  framework::GlobalHotkeys hotkeys([&](const Shortcut& s, KeyState) { seen.push_back(s.code); },
                                   ":4093");
  EXPECT_FALSE(hotkeys.available());
  auto registered = hotkeys.register_shortcut(Shortcut{0, "MediaPlayPause"});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "Global shortcuts need an X display");
  EXPECT_FALSE(hotkeys.unregister_all().ok());
  // Both calls on the service fail here, yet register_media_keys still reports true.
  EXPECT_TRUE(register_media_keys(hotkeys, true));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace orvo_desktop
