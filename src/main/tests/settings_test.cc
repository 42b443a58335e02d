/*
 * Checks how the four settings are turned into text and back, read from disk, changed by a patch
 * and loaded at start. The text and file tests come first, since later ones compare the stored
 * file with the text they pin down. The change and load tests run against a fake desktop that
 * records calls in order and can be told to fail, over a temporary folder. Together they hold the
 * record, the file and the desktop to one another: a write that cannot be done stops a change
 * before any desktop call, and a desktop call that fails takes back the earlier ones and the file.
 */
#include "main/settings.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvo_desktop {
namespace {

using framework::fail;
using framework::Json;
using framework::Result;

// The values stand in field order: default player, open at login, media keys trusted, tray icon.
// The Settings literals below rely on that order too, so swapping two fields would change what
// they mean without a compile error.
constexpr Settings kDefaults{false, false, false, true};

using testing::read_text;
using testing::TempDir;

// Empties an existing file first and follows a link at the path. Parent folders are not made. The
// temporary stream closes at the end of the statement, so the text can be read back at once.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The exact text matters, since later tests compare the stored file with it byte for byte.
TEST(SettingsFile, WritesTheFourKeysCompactlyInOrder) {
  EXPECT_EQ(
      settings_json_text(kDefaults),
      R"({"defaultPlayer":false,"openAtLogin":false,"mediaKeysTrusted":false,"trayIcon":true})");
  EXPECT_EQ(
      settings_json_text({true, true, true, false}),
      R"({"defaultPlayer":true,"openAtLogin":true,"mediaKeysTrusted":true,"trayIcon":false})");
  EXPECT_EQ(
      settings_to_json({true, false, true, false}),
      Json::parse(
          R"({"defaultPlayer":true,"openAtLogin":false,"mediaKeysTrusted":true,"trayIcon":false})"));
}

TEST(SettingsFile, ReadsWhatItWrites) {
  // Sixteen values cover every combination of four booleans; 5, for example, sets bits 0 and 2,
  // which are the default player and trusted media keys.
  for (int bits = 0; bits < 16; ++bits) {
    Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    EXPECT_EQ(parse_settings(settings_json_text(s)), s) << bits;
  }
}

// An empty optional means the text is refused, which is not the same as the defaults that "{}"
// gives.
struct ParseCase {
  const char* text;
  std::optional<Settings> expected;
};

TEST(SettingsFile, AcceptedAndRefusedForms) {
  // A short array fills the rest from the defaults, so "[true]" gives true, false, false, true. An
  // unknown key may repeat, but a known one may not, even with the same value. Keys are matched by
  // case, so "TrayIcon" is just another unknown member.
  const ParseCase cases[] = {
      // objects: missing keys default, other members skipped whatever they hold
      {"{}", kDefaults},
      {R"({"trayIcon":false,"x":{"a":[1,{"trayIcon":null}],"b":"s"}})",
       Settings{false, false, false, false}},
      {R"({"zzz":null,"defaultPlayer":true})", Settings{true, false, false, true}},
      {R"({"other":1,"other":2})", kDefaults},
      {R"({"mediaKeysTrusted":true,"openAtLogin":true})", Settings{false, true, true, true}},
      {" \t\r\n{\"defaultPlayer\":true} \n\t\r ", Settings{true, false, false, true}},
      // arrays: up to four booleans in key order
      {"[]", kDefaults},
      {"[true]", Settings{true, false, false, true}},
      {"[false,true,true,false]", Settings{false, true, true, false}},
      {"[true,true,true,true,true]", std::nullopt},
      {"[true,null]", std::nullopt},
      {"[true,[false]]", std::nullopt},
      {"[1]", std::nullopt},
      // known keys must hold booleans and appear once
      {R"({"trayIcon":null})", std::nullopt},
      {R"({"trayIcon":0})", std::nullopt},
      {R"({"trayIcon":"false"})", std::nullopt},
      {R"({"trayIcon":{}})", std::nullopt},
      {R"({"defaultPlayer":true,"defaultPlayer":true})", std::nullopt},
      {R"({"defaultPlayer":false,"trayIcon":true,"defaultPlayer":true})", std::nullopt},
      {R"({"TrayIcon":false})", kDefaults},
      // only whitespace after the value
      {R"({"trayIcon":false}x)", std::nullopt},
      {R"({"trayIcon":false}{})", std::nullopt},
      {"{} // note", std::nullopt},
      // not an object or an array, or not JSON
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"\"{}\"", std::nullopt},
      {"3", std::nullopt},
      {"{", std::nullopt},
      {R"({"trayIcon":false,})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

// Skipping a member must not use stack for each level, as a parser calling itself per bracket
// would. The setting placed before the nested part must still be read.
TEST(SettingsFile, DeeplyNestedSkippedMemberDoesNotExhaustTheStack) {
  std::string text =
      R"({"trayIcon":false,"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_settings(text), (Settings{false, false, false, false}));
}

// The same name is taken in turn by different things, so each must be removed before the next is
// made. No case reports an error; the caller just gets the defaults.
TEST(SettingsFile, UnreadableFilesGiveTheDefaults) {
  TempDir dir;
  auto file = dir.path() / "desktop.json";
  EXPECT_EQ(read_settings_file(file), kDefaults);  // missing
  std::filesystem::create_directory(file);
  EXPECT_EQ(read_settings_file(file), kDefaults);  // a directory
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_settings_file(file), kDefaults);  // a pipe nobody writes: not waited on
  std::filesystem::remove(file);
  write_text(file, "[true,true,false,false]");
  EXPECT_EQ(read_settings_file(file), (Settings{true, true, false, false}));
  // Without the closing bracket the whole text is refused: the four values already read are not
  // used.
  write_text(file, "[true,true,false,false");
  EXPECT_EQ(read_settings_file(file), kDefaults);
}

TEST(SettingsFile, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  auto file = dir.path() / "desktop.json";
  // Spaces may follow the value, so the padded texts below are all valid and only their size
  // decides.
  const std::string body = R"({"trayIcon":false})";
  struct Case {
    const char* name;
    std::string text;
    Settings expected;
  };
  // The first row is exactly kMaxSettingsFileBytes long and is read. One more space gives the
  // defaults, so a longer file is refused and not cut at the cap, where it would still parse.
  const Case cases[] = {
      {"at the cap", body + std::string(kMaxSettingsFileBytes - body.size(), ' '),
       Settings{false, false, false, false}},
      {"one byte over", body + std::string(kMaxSettingsFileBytes + 1 - body.size(), ' '),
       kDefaults},
      {"far over", body + std::string(8 << 20, ' '), kDefaults},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(read_settings_file(file), c.expected) << c.name;
  }
  // A link is not followed, even to a good file.
  write_text(dir.path() / "elsewhere.json", body);
  std::filesystem::remove(file);
  // The relative target is resolved from the link's own folder, so it does lead to the good file;
  // the defaults come from refusing the link.
  std::filesystem::create_symlink("elsewhere.json", file);
  EXPECT_EQ(read_settings_file(file), kDefaults);
}

// Effects that record what they were asked, with failures to order.
struct FakeDesktop {
  std::filesystem::path config;
  // Holds the calls in the order they came, undo calls included, so one comparison checks both
  // what was done and when.
  std::vector<std::string> calls;
  // Can also be set to a failure, for a desktop that gives no answer.
  Result<bool> login_answer = false;
  // When set, the matching effect fails with this text.
  std::optional<std::string> login_failure, tray_failure, dir_failure;
  // Read when effects() is called; false leaves the tray effect unset, as on a desktop with no
  // tray.
  bool with_tray = true;

  // The functions hold a pointer to this object, so it must outlive them and stay in place. They
  // read the failures and answers when called, so changes made after effects() still count.
  SettingsEffects effects() {
    SettingsEffects e;
    // Not recorded in calls, so an empty list means that nothing was asked of the desktop.
    e.config_dir = [this]() -> Result<std::filesystem::path> {
      if (dir_failure) return fail(*dir_failure);
      return config;
    };
    e.open_at_login_enabled = [this] {
      calls.push_back("login?");
      return login_answer;
    };
    e.set_open_at_login = [this](bool on) -> Result<void> {
      // Recorded before the failure is returned, so a failing call shows in the list as well.
      calls.push_back(on ? "login on" : "login off");
      if (login_failure) return fail(*login_failure);
      return {};
    };
    e.register_media_keys = [this](bool on) {
      calls.push_back(on ? "keys on" : "keys off");
      // The answer becomes the media keys' trusted value; a test that needs a refusal replaces
      // this function.
      return true;
    };
    if (with_tray) {
      e.set_tray_enabled = [this](bool on) -> Result<void> {
        calls.push_back(on ? "tray on" : "tray off");
        if (tray_failure) return fail(*tray_failure);
        return {};
      };
    }
    return e;
  }
};

class UpdateSettings : public ::testing::Test {
 protected:
  // Two levels are named but not made, so a first write has to create both folders.
  UpdateSettings() { desktop.config = dir.path() / "conf" / "app.orvo.desktop"; }
  std::filesystem::path file() const { return desktop.config / "desktop.json"; }
  TempDir dir;
  FakeDesktop desktop;
  SettingsState state;
};

// The calls are the full list expected, so an extra or repeated call fails the row too.
struct PatchCase {
  const char* patch;
  std::vector<std::string> calls;
  Settings after;  // from (false, false, true, true)
};

TEST_F(UpdateSettings, PatchRules) {
  const Settings before{false, false, true, true};
  // A patch that is not an object, or a member that is not a boolean, is passed over without an
  // error. A trusted value in the patch has no effect, since it comes from registering the keys:
  // in the last row the patch says false, yet the registration's true is what is kept.
  const PatchCase cases[] = {
      {"{}", {}, before},
      {"null", {}, before},
      {"[true,true,true,true]", {}, before},
      {R"("openAtLogin")", {}, before},
      {"7", {}, before},
      {R"({"openAtLogin":"true","defaultPlayer":1,"trayIcon":null})", {}, before},
      {R"({"openAtLogin":{},"defaultPlayer":[true]})", {}, before},
      {R"({"mediaKeysTrusted":false})", {}, before},
      {R"({"other":true,"nested":{"openAtLogin":true}})", {}, before},
      // every boolean member acts, also when it repeats the current value, in fixed order
      {R"({"trayIcon":true,"defaultPlayer":false,"openAtLogin":false})",
       {"login off", "keys off", "tray on"},
       before},
      {R"({"trayIcon":false,"openAtLogin":true})",
       {"login on", "tray off"},
       Settings{false, true, true, false}},
      {R"({"defaultPlayer":true})", {"keys on"}, Settings{true, false, true, true}},
      {R"({"defaultPlayer":true,"mediaKeysTrusted":false})",
       {"keys on"},
       Settings{true, false, true, true}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by all rows, so record, calls and folder are reset here; removing the
    // folder makes each row create it again.
    state.settings = before;
    desktop.calls.clear();
    std::filesystem::remove_all(desktop.config);
    auto reply = update_settings(state, Json::parse(c.patch), desktop.effects());
    ASSERT_TRUE(reply.ok()) << c.patch << ": " << reply.error();
    EXPECT_EQ(desktop.calls, c.calls) << c.patch;
    EXPECT_EQ(state.settings, c.after) << c.patch;
    EXPECT_EQ(reply.value(), settings_to_json(c.after)) << c.patch;
    // written on every call, with the parent folders made
    EXPECT_EQ(read_text(file()), settings_json_text(c.after)) << c.patch;
  }
}

TEST_F(UpdateSettings, DefaultPlayerTakesTrustedFromTheRegistration) {
  auto effects = desktop.effects();
  // Trusted starts as true, so the false expected below can only come from this answer.
  effects.register_media_keys = [](bool) { return false; };
  state.settings = {false, false, true, true};
  ASSERT_TRUE(update_settings(state, Json::parse(R"({"defaultPlayer":true})"), effects).ok());
  EXPECT_EQ(state.settings, (Settings{true, false, false, true}));
}

TEST_F(UpdateSettings, WithoutATrayTheSwitchChangesRecordAndFileOnly) {
  // The missing effect is skipped and is not an error, so the choice is still kept in the file.
  desktop.with_tray = false;
  auto reply = update_settings(state, Json::parse(R"({"trayIcon":false})"), desktop.effects());
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(state.settings.tray_icon);
  EXPECT_EQ(read_text(file()), settings_json_text(state.settings));
}

TEST_F(UpdateSettings, AFailingEffectUndoesTheOthersAndPutsThePreviousFileBack) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> arrange;
    const char* patch;
    std::vector<std::string> calls;
    std::string failure;
  };
  // In the tray row all three effects are tried, and the last fails. The undo then runs backwards,
  // "keys off" before "login off", and the failed tray call gets no undo of its own. In the login
  // row the first call fails, so there is nothing to undo and the later effects are not tried.
  const Case cases[] = {
      {"login",
       [](FakeDesktop& d) { d.login_failure = "Could not write the autostart entry"; },
       R"({"openAtLogin":true,"defaultPlayer":true,"trayIcon":false})",
       {"login on"},
       "Could not write the autostart entry"},
      {"tray",
       [](FakeDesktop& d) { d.tray_failure = "The tray icon could not be made"; },
       R"({"openAtLogin":true,"defaultPlayer":true,"trayIcon":false})",
       {"login on", "keys on", "tray off", "keys off", "login off"},
       "The tray icon could not be made"},
      {"directory",
       [](FakeDesktop& d) { d.dir_failure = "Could not find the home directory"; },
       R"({"openAtLogin":true})",
       {},
       "Could not find the home directory"},
  };
  const Settings before{false, false, true, true};
  for (const auto& c : cases) {
    // With no earlier file, putting things back means removing the one just written, not leaving
    // one with the old values.
    for (const bool had_file : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (had_file ? " with a file" : " without a file"));
      // A new fake for each run, since arrange() leaves its failure set. It shares the fixture's
      // folder so that file() still points to the right place.
      FakeDesktop fresh;
      fresh.config = desktop.config;
      c.arrange(fresh);
      std::filesystem::remove_all(desktop.config);
      std::filesystem::create_directories(desktop.config);
      // This is not valid settings text, so it can return only if the old bytes were kept, not if
      // the file was written again from the record.
      if (had_file) write_text(file(), "previous");
      state.settings = before;
      auto reply = update_settings(state, Json::parse(c.patch), fresh.effects());
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.failure);
      EXPECT_EQ(fresh.calls, c.calls);
      EXPECT_EQ(state.settings, before);
      if (had_file)
        EXPECT_EQ(read_text(file()), "previous");
      else
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
  }
}

// A folder the settings cannot be written to (read-only, as a locked-down or full home can
// be) changes nothing on the desktop: no autostart entry, no media keys, the icon stays.
TEST_F(UpdateSettings, AReadOnlyFolderChangesNothingOnTheDesktop) {
  std::filesystem::create_directories(desktop.config);
  ASSERT_EQ(::chmod(desktop.config.c_str(), 0700), 0);
  const std::string previous = settings_json_text(Settings{});
  write_text(file(), previous);
  std::string expected;
  bool mounted = false;
  // The mounts are made private so that the ones below do not spread to the namespace this process
  // came from.
  if (::geteuid() == 0) {
    // Permissions do not stop the superuser: make the folder a read-only mount, in a mount
    // namespace of this process's own.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    // Binding the folder onto itself makes it a mount of its own, which can turn read-only without
    // changing the file system around it. That takes the second call, because the read-only flag
    // has no effect on the first bind.
    ASSERT_EQ(::mount(desktop.config.c_str(), desktop.config.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounted = true;
    ASSERT_EQ(::mount(nullptr, desktop.config.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr),
              0)
        << std::strerror(errno);
    expected = "Read-only file system";
  } else {
    // The folder can still be entered and read, but no file can be created or renamed in it.
    ASSERT_EQ(::chmod(desktop.config.c_str(), 0500), 0);
    expected = "Permission denied";
  }
  state.settings = Settings{};
  auto reply = update_settings(state,
                               Json::parse(R"({"openAtLogin":true,"defaultPlayer":true,)"
                                           R"("trayIcon":false})"),
                               desktop.effects());
  // The folder is opened again before the assertions, so a failed one does not leave it locked or
  // mounted.
  if (mounted)
    ::umount2(desktop.config.c_str(), MNT_DETACH);
  else
    ::chmod(desktop.config.c_str(), 0700);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), expected);
  // The login entry would be the first call for this patch, so an empty list shows that the write
  // is tried before any effect.
  EXPECT_EQ(desktop.calls, std::vector<std::string>{});
  EXPECT_EQ(state.settings, Settings{});
  EXPECT_EQ(read_text(file()), previous);
}

TEST_F(UpdateSettings, OperatingSystemFailuresOfTheWrite) {
  // The folder cannot be made: a file stands where a parent should be.
  write_text(dir.path() / "conf", "x");
  auto reply = update_settings(state, Json::parse(R"({"openAtLogin":true})"), desktop.effects());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Not a directory");
  EXPECT_EQ(desktop.calls, std::vector<std::string>{});
  EXPECT_EQ(state.settings, Settings{});

  // The file cannot be written: a folder holds its name.
  std::filesystem::remove(dir.path() / "conf");
  // This makes a folder at the settings file's own name. An empty patch is enough to meet it,
  // because a call writes the file even when nothing changes.
  std::filesystem::create_directories(file());
  reply = update_settings(state, Json::object(), desktop.effects());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Is a directory");
  EXPECT_EQ(state.settings, Settings{});
}

// Whatever stands at the file's name, the write replaces it whole or leaves it as it was,
// and never writes through it.
TEST_F(UpdateSettings, TheFileIsReplacedWholeOrNotAtAll) {
  // The text matches the record in before; the expected text after the change differs from it only
  // in the tray icon.
  const std::string previous = R"({"defaultPlayer":true,"openAtLogin":false,)"
                               R"("mediaKeysTrusted":true,"trayIcon":false})";
  const Settings before{true, false, true, false};
  const std::string after = R"({"defaultPlayer":true,"openAtLogin":false,)"
                            R"("mediaKeysTrusted":true,"trayIcon":true})";
  std::filesystem::create_directories(desktop.config);
  // Kept outside the settings folder, so that it does not add to the count of files there.
  auto target = dir.path() / "target.json";

  // The disk refuses to take more than a few bytes: the previous file stays whole.
  write_text(file(), previous);
  state.settings = before;
  {
    // Writing past the size limit raises this signal, which would end the process by default.
    // Ignored, it lets the write fail with an error that can be checked.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The new text is 82 bytes, so the write stops partway. Only the soft limit is lowered,
    // because an ordinary process may raise that one again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto reply = update_settings(state, Json::parse(R"({"trayIcon":true})"), desktop.effects());
    // The limit and the signal handler are put back before the checks, so that a failed check
    // neither writes under the limit nor leaves it to later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "File too large");
  }
  EXPECT_EQ(read_text(file()), previous);
  EXPECT_EQ(state.settings, before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(desktop.config),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind

  // A link at the name: the link is replaced, its target untouched.
  std::filesystem::remove(file());
  write_text(target, "keep");
  std::filesystem::create_symlink(target, file());
  // The record still holds the values from before the refused write, so the same patch is again a
  // real change.
  ASSERT_TRUE(update_settings(state, Json::parse(R"({"trayIcon":true})"), desktop.effects()).ok());
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(read_text(file()), after);

  // A pipe at the name, with no one reading it: replaced, not waited on.
  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // The write over the link turned the tray icon on, so the record is set back to make this a
  // change again.
  state.settings = before;
  auto effects = desktop.effects();
  // The write runs on another thread so that the test can time it; an open for writing on a pipe
  // with no reader would block this one for good.
  auto done = std::async(std::launch::async, [&] {
    return update_settings(state, Json::parse(R"({"trayIcon":true})"), effects).ok();
  });
  // Opening the reading end without blocking returns at once and lets a blocked writer go on.
  // Without it, waiting for the thread would hang the test.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let a writer stuck on the pipe go, so that the test ends.
    const int fd = ::open(file().c_str(), O_RDONLY | O_NONBLOCK);
    ADD_FAILURE() << "the write waited on a pipe";
    done.wait();
    ::close(fd);
  }
  EXPECT_TRUE(done.get());
  // symlink_status looks at the name itself, so a link to a regular file would not pass.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
  EXPECT_EQ(read_text(file()), after);
}

TEST_F(UpdateSettings, TheFolderAndFileAreForThisUserOnly) {
  // Under this mask plain creation would leave the folder 0755 and the file 0644, so the tighter
  // modes below must be set by the write itself.
  const mode_t mask = ::umask(022);
  // Made fresh, and made earlier by a version that left it open to everyone.
  for (bool existing : {false, true}) {
    std::filesystem::remove_all(desktop.config);
    if (existing) {
      std::filesystem::create_directories(desktop.config);
      ASSERT_EQ(::chmod(desktop.config.c_str(), 0755), 0);
    }
    ASSERT_TRUE(update_settings(state, Json::object(), desktop.effects()).ok());
    struct stat st {};
    ASSERT_EQ(::stat(desktop.config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << existing;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << existing;
  }
  ::umask(mask);
}

TEST_F(UpdateSettings, FileNameIsNeverTakenFromThePatch) {
  // The names are tried as keys, as values, inside an array and as a bare string. They are
  // accepted as patches but lead to no path.
  const char* patches[] = {
      R"({"../escape":true,"desktop.json":false,"/tmp/x":true})",
      R"({"openAtLogin":true,"path":"../../evil.json","file":"/etc/passwd"})",
      R"([["..", "x"], {"trayIcon":false}])",
      R"("../../desktop.json")",
      R"({"trayIcon":{"defaultPlayer":true,"file":"x"}})",
  };
  for (const char* patch : patches) {
    auto reply = update_settings(state, Json::parse(patch), desktop.effects());
    EXPECT_TRUE(reply.ok()) << patch;
  }
  std::vector<std::filesystem::path> found;
  // From the settings folder, one or two steps up still land inside the temporary folder, so a
  // file written to "../escape" or "../../evil.json" would turn up in this walk. With one entry at
  // each level, the order of the result is fixed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    found.push_back(entry.path());
  }
  EXPECT_EQ(found,
            (std::vector<std::filesystem::path>{dir.path() / "conf", desktop.config, file()}));
}

TEST(SettingsCommand, SetsTrustedAndWritesNothing) {
  TempDir dir;
  SettingsState state;
  // Trusted starts as false and the command turns it on in the record as well as in the reply,
  // leaving the other three alone. It is given no effects, so the desktop is not asked.
  state.settings = {true, true, false, false};
  auto reply = settings(state);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), settings_to_json({true, true, true, false}));
  EXPECT_TRUE(state.settings.media_keys_trusted);
}

class LoadSettings : public ::testing::Test {
 protected:
  // Unlike the fixture for changes, this one makes the folder first, so a missing file is the only
  // thing absent.
  LoadSettings() {
    desktop.config = dir.path() / "app.orvo.desktop";
    std::filesystem::create_directories(desktop.config);
  }
  TempDir dir;
  FakeDesktop desktop;
};

TEST_F(LoadSettings, WithoutAFile) {
  desktop.login_answer = true;
  auto loaded = load_settings(desktop.effects());
  ASSERT_TRUE(loaded.ok());
  // Only open at login and trusted differ from the defaults: the first is the desktop's answer,
  // the second the result of registering the keys, which happens even when the program is not the
  // default player.
  EXPECT_EQ(loaded.value(), (Settings{false, true, true, true}));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"login?", "keys off"}));
  EXPECT_FALSE(std::filesystem::exists(desktop.config / "desktop.json"));
}

TEST_F(LoadSettings, FileGivesDefaultPlayerAndTrayOnly) {
  write_text(
      desktop.config / "desktop.json",
      R"({"defaultPlayer":true,"openAtLogin":true,"mediaKeysTrusted":false,"trayIcon":false})");
  // The file says true for open at login, but the desktop is the one asked. A failed answer counts
  // as false and does not make loading fail.
  desktop.login_answer = fail("no answer");
  auto loaded = load_settings(desktop.effects());
  ASSERT_TRUE(loaded.ok());
  // Trusted comes out true although the file says false, because the registration's answer
  // replaces it. The file is left as it was, even where it disagrees with the loaded values.
  EXPECT_EQ(loaded.value(), (Settings{true, false, true, false}));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"login?", "keys on"}));
  EXPECT_EQ(
      read_text(desktop.config / "desktop.json"),
      R"({"defaultPlayer":true,"openAtLogin":true,"mediaKeysTrusted":false,"trayIcon":false})");
}

TEST_F(LoadSettings, UnresolvableDirectoryFails) {
  desktop.dir_failure = "Could not find the home directory";
  auto loaded = load_settings(desktop.effects());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Could not find the home directory");
  // The folder is looked up before the desktop is asked anything, so a failure here leaves the
  // media keys as they were.
  EXPECT_TRUE(desktop.calls.empty());
}

}  // namespace
}  // namespace orvo_desktop
