// The media keys on a real X server: a private Xvfb display, keys pressed with xdotool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/hotkeys.h"
#include "main/media_keys.h"

namespace orvo_desktop {
namespace {

using framework::GlobalHotkeys;
using framework::KeyState;
using framework::Shortcut;

std::string display_name;
// Stays -1 until fork() runs and is -1 again if that fails, which is why teardown signals positive
// values alone: kill() with -1 would address every process the user may signal.
pid_t server_pid = -1;

// Starts Xvfb on a display number it picks itself; empty when it cannot run here.
std::string start_xvfb() {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) return {};
  int fds[2];
  // Close-on-exec keeps both pipe ends out of Xvfb; the copy made by dup2 below does not inherit
  // the flag, so descriptor 3 survives for -displayfd.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  server_pid = fork();
  if (server_pid == 0) {
    dup2(fds[1], 3);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
          "320x240x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end, or a server that dies early would never produce end of
  // file and the read loop would wait out its timeout.
  close(fds[1]);
  std::string number;
  // The 20-second limit applies to each byte, not to the whole number. Xvfb writes digits and a
  // newline, so 99 is returned as ":99"; a timeout or end of file before the first digit gives an
  // empty name.
  pollfd pfd{fds[0], POLLIN, 0};
  char c;
  while (poll(&pfd, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

void xdotool(const std::string& args) {
  std::string command = "DISPLAY=" + display_name + " xdotool " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a hotkey service delivered, and the player commands that came of it.
class Recorder {
 public:
  // The lambda keeps `this`, so the recorder has to outlive the service; the tests declare it
  // first, so it is destroyed last. Event and command are stored under one lock, so whoever has
  // seen an event also finds its command.
  GlobalHotkeys::Handler handler() {
    return [this](const Shortcut& shortcut, KeyState state) {
      std::lock_guard lock(mutex_);
      events_.push_back(shortcut.code + (state == KeyState::Pressed ? " down" : " up"));
      handle_media_key(shortcut, state,
                       [this](std::string command) { commands_.push_back(std::move(command)); });
      changed_.notify_all();
    };
  }

  // Waits (at most long enough for a slow machine) until `count` events have arrived.
  std::vector<std::string> events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers events that arrived before the wait began. On timeout the list is
    // returned as it stands, so the caller's comparison shows what is missing.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> commands_;
};

class MediaKeysX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_name = start_xvfb(); }
  static void TearDownTestSuite() {
    if (server_pid > 0) {
      kill(server_pid, SIGTERM);
      waitpid(server_pid, nullptr, 0);
    }
  }
  void SetUp() override {
    if (display_name.empty()) GTEST_SKIP() << "Xvfb or xdotool is not available";
  }
};

TEST_F(MediaKeysX11, PressesReachThePlayerAndReleasesSendNothing) {
  Recorder recorder;
  GlobalHotkeys hotkeys(recorder.handler(), display_name);
  ASSERT_TRUE(hotkeys.available());
  ASSERT_TRUE(register_media_keys(hotkeys, true));

  xdotool("key XF86AudioPlay");
  EXPECT_EQ(recorder.events(2),
            (std::vector<std::string>{"MediaPlayPause down", "MediaPlayPause up"}));
  EXPECT_EQ(recorder.commands(), std::vector<std::string>{"play-pause"});

  xdotool("key XF86AudioRewind");
  // Counts are cumulative: two events from the play key plus two from rewind. This wait has to
  // come before commands(), which does not wait.
  recorder.events(4);
  EXPECT_EQ(recorder.commands(), (std::vector<std::string>{"play-pause", "previous"}));

  // Caps Lock and Num Lock on do not hide the keys.
  xdotool(
      "key Caps_Lock key Num_Lock key XF86AudioNext key XF86AudioPrev key XF86AudioForward "
      "key Caps_Lock key Num_Lock");
  // Three more keys give six events, 4 + 6 = 10; the lock keys are not registered and add none.
  recorder.events(10);
  EXPECT_EQ(recorder.commands(),
            (std::vector<std::string>{"play-pause", "previous", "next", "previous", "next"}));
}

TEST_F(MediaKeysX11, KeysAreOnlyHeldWhileDefaultPlayer) {
  Recorder ours_recorder, other_recorder;
  GlobalHotkeys other(other_recorder.handler(), display_name);
  {
    // Two services on one display act as two programs; the inner scope ends this one while `other`
    // lives on.
    GlobalHotkeys ours(ours_recorder.handler(), display_name);
    register_media_keys(ours, false);
    for (auto code : kMediaKeys) {
      EXPECT_TRUE(other.register_shortcut(Shortcut{0, std::string(code)}).ok()) << code;
    }
    ASSERT_TRUE(other.unregister_all().ok());

    register_media_keys(ours, true);
    for (auto code : kMediaKeys) {
      auto taken = other.register_shortcut(Shortcut{0, std::string(code)});
      ASSERT_FALSE(taken.ok()) << code;
      EXPECT_EQ(taken.error(), "The key " + std::string(code) + " is held by another program");
    }

    register_media_keys(ours, false);  // gives every key back
    EXPECT_TRUE(other.register_shortcut(Shortcut{0, "MediaTrackNext"}).ok());
    ASSERT_TRUE(other.unregister_all().ok());
    // Takes the keys again so that leaving the scope has something to release.
    register_media_keys(ours, true);
  }
  // Ending the service gives its keys back too.
  EXPECT_TRUE(other.register_shortcut(Shortcut{0, "MediaPlayPause"}).ok());
}

TEST_F(MediaKeysX11, AKeyHeldElsewhereLeavesTheOthersWorking) {
  Recorder ours_recorder, other_recorder;
  GlobalHotkeys other(other_recorder.handler(), display_name);
  // Taken before `ours` registers, so it is known who loses the conflict; register_media_keys
  // still returns true.
  ASSERT_TRUE(other.register_shortcut(Shortcut{0, "MediaRewind"}).ok());
  GlobalHotkeys ours(ours_recorder.handler(), display_name);
  ASSERT_TRUE(register_media_keys(ours, true));

  xdotool("key XF86AudioRewind");
  EXPECT_EQ(other_recorder.events(2),
            (std::vector<std::string>{"MediaRewind down", "MediaRewind up"}));
  xdotool("key XF86AudioNext");
  // The first two events seen here come from the next key, which shows that rewind went to `other`
  // and not to both.
  EXPECT_EQ(ours_recorder.events(2),
            (std::vector<std::string>{"MediaTrackNext down", "MediaTrackNext up"}));
  EXPECT_EQ(ours_recorder.commands(), std::vector<std::string>{"next"});
}

TEST_F(MediaKeysX11, UnknownKeysAreRefused) {
  Recorder recorder;
  GlobalHotkeys hotkeys(recorder.handler(), display_name);
  auto taken = hotkeys.register_shortcut(Shortcut{0, "KeyA"});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "Unknown key KeyA");
}

}  // namespace
}  // namespace orvo_desktop
