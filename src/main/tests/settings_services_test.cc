// The per-user directories and the autostart entry behind the openAtLogin setting.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include "framework/autostart.h"
#include "framework/paths.h"

namespace orvo_desktop::framework {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is saved only on the first call for a name, so setting the same variable twice
  // still restores what stood before the test. A null value removes the variable, while an empty
  // string leaves it set but empty.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The old text is copied into a string because the pointer from getenv may not survive the
      // setenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed HOME does not reach the
  // next test.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional marks a variable that was not set before, so that it is unset again and not
  // left as an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

using testing::read_text;
using testing::TempDir;

TEST(Paths, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    const char* home;
    const char* config_home;
    const char* data_home;
    std::string config, data;
  };
  // The second row shows absolute variables winning over HOME. The third gives a relative path and
  // an empty string, and both fall back to the folders under HOME, just as the unset variables of
  // the first row do.
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.config/app.orvo.desktop",
       "/home/u/.local/share/app.orvo.desktop"},
      {"/home/u", "/x/conf", "/x/data", "/x/conf/app.orvo.desktop", "/x/data/app.orvo.desktop"},
      {"/home/u", "relative/conf", "", "/home/u/.config/app.orvo.desktop",
       "/home/u/.local/share/app.orvo.desktop"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the environment is put back after each row and no row builds on
    // another.
    ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", c.config_home);
    env.set("XDG_DATA_HOME", c.data_home);
    auto config = config_dir();
    auto data = data_dir();
    ASSERT_TRUE(config.ok() && data.ok());
    EXPECT_EQ(config.value(), c.config);
    EXPECT_EQ(data.value(), c.data);
  }
}

// A relative HOME counts as none: directories found from it would move with the working
// directory.
TEST(Paths, WithoutAnAbsoluteHomeThePasswordDatabaseAnswers) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
    ScopedEnv env;
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    // This is the folder shared by all programs, ending in ".config"; config_dir() in the test
    // above has the application's own folder below it. data_dir() does include that folder, which
    // is why its parent is checked for "share".
    auto config = user_config_dir();
    auto data = data_dir();
    ASSERT_TRUE(config.ok() && data.ok()) << (home ? home : "(unset)");
    EXPECT_TRUE(config.value().is_absolute()) << config.value();
    EXPECT_EQ(config.value().filename(), ".config");
    EXPECT_TRUE(data.value().is_absolute()) << data.value();
    EXPECT_EQ(data.value().parent_path().filename(), "share");
  }
}

// Two layers of escaping apply in turn. The argument is quoted for the Exec line, with a backslash
// before a quote, dollar sign, backtick or backslash; then the string value doubles those
// backslashes. A percent sign is doubled because it would otherwise start a field code.
TEST(ExecQuoting, EscapesForTheExecLineAndTheStringValue) {
  struct Case {
    const char* argument;
    const char* line;
  };
  // One backslash shows both layers: quoting turns it into two, and the string value turns those
  // into four. A quote gains one backslash, which then becomes two. A line break comes out as the
  // two characters \n, so an argument cannot begin a new key in the entry.
  const Case cases[] = {
      {"/usr/bin/orvo", R"("/usr/bin/orvo")"},
      {"--background", R"("--background")"},
      {"/opt/My Apps/orvo", R"("/opt/My Apps/orvo")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
      {"/a\nExec=evil", R"("/a\nExec=evil")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.argument), c.line) << c.argument;
}

TEST(Autostart, EntryIsCreatedReadAndRemoved) {
  TempDir dir;
  ScopedEnv env;
  // With the directory field left empty, the entry's folder comes from this variable with
  // "autostart" added, so the test does not touch the real user's entry.
  env.set("XDG_CONFIG_HOME", dir.path().c_str());
  Autostart autostart(
      {.name = "Orvo", .args = {"--background"}, .directory = {}, .executable = "/opt/orvo/orvo"});
  auto entry = dir.path() / "autostart" / "Orvo.desktop";
  ASSERT_EQ(autostart.entry_path().value(), entry);

  // The autostart folder does not exist yet; that reads as "not enabled" and not as an error.
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.disable().ok());  // nothing to remove is fine
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Orvo\n"
            "Comment=Orvo startup script\nExec=\"/opt/orvo/orvo\" \"--background\"\n"
            "StartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(autostart.enable().ok());  // again: still one whole entry
  // Counts what is in the folder: a second file, such as a leftover temporary one, would make this
  // 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart.is_enabled().value(), false);
}

TEST(Autostart, StartsThisProgramByDefault) {
  TempDir dir;
  // The empty executable makes enable() use the path of the running program, here the test binary.
  // The name is left out too, and the file is still called Orvo.desktop.
  Autostart autostart({.args = {"--background"}, .directory = dir.path(), .executable = {}});
  ASSERT_TRUE(autostart.enable().ok());
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The leading line break in the search ties the match to the start of a line, so the text counts
  // only as the Exec key itself.
  EXPECT_NE(read_text(dir.path() / "Orvo.desktop")
                .find("\nExec=\"" + self.string() + "\" \"--background\"\n"),
            std::string::npos);
}

// Failures made from the file system's shape, so that they hold for any user.
TEST(Autostart, FailuresCarryATextAndLeaveNoLitter) {
  TempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next step. A path leading through it fails with "Not a directory".
  std::ofstream(dir.path() / "plain") << "x";
  Autostart under_file({.args = {"--background"},
                        .directory = dir.path() / "plain" / "autostart",
                        .executable = "/bin/true"});
  auto enabled = under_file.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "Could not create the autostart folder: Not a directory");
  // A path that runs through a file cannot hold an entry, so the answer is a plain false, unlike
  // the failure that enable() gives for the same path.
  EXPECT_EQ(under_file.is_enabled().value(), false);

  // Something else holds the entry's name: neither written over nor removed.
  Autostart here({.args = {"--background"}, .directory = dir.path(), .executable = "/bin/true"});
  // The inner folder shows that nothing was deleted: an empty folder could be removed like a file,
  // and its loss would be easy to miss.
  std::filesystem::create_directories(dir.path() / "Orvo.desktop" / "keep");
  auto written = here.enable();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Could not write the autostart entry: Is a directory");
  auto removed = here.disable();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Could not remove the autostart entry: Is a directory");
  EXPECT_EQ(here.is_enabled().value(), false);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Orvo.desktop" / "keep"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);  // "plain" and the folder: no temporary file left behind

  // The folder cannot be searched: that cannot be told either way.
  std::filesystem::remove_all(dir.path() / "Orvo.desktop");
  Autostart beyond({.args = {"--background"},
                    .directory = dir.path() / "closed" / "autostart",
                    .executable = "/bin/true"});
  std::filesystem::create_directories(dir.path() / "closed" / "autostart");
  // The entry is made while the folder is still open, so that a user who is not refused below has
  // a true answer to find.
  ASSERT_TRUE(beyond.enable().ok());
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::none);
  // (A user who may search any folder cannot be refused this way.)
  const bool refused = ::access((dir.path() / "closed" / "autostart").c_str(), F_OK) != 0;
  auto unknown = beyond.is_enabled();
  // Access comes back before the assertions, because a failed ASSERT ends the test and would leave
  // a folder that cannot be entered for removal.
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::owner_all);
  if (refused) {
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Could not read the autostart entry: Permission denied");
  } else {
    EXPECT_EQ(unknown.value(), true);
  }
}

// Only the entry this program writes, as a file of its own, counts as start at login.
TEST(Autostart, OnlyOurOwnEntryCounts) {
  TempDir dir;
  Autostart autostart(
      {.args = {"--background"}, .directory = dir.path(), .executable = "/opt/orvo/orvo"});
  const auto entry = dir.path() / "Orvo.desktop";
  // The text is taken from the same method the object is compared with, so the rows below vary
  // only what stands at the name and not the wording.
  const std::string ours = autostart.entry_text("/opt/orvo/orvo");
  const auto other = dir.path() / "other.desktop";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool enabled;
  };
  // The steps capture by reference and run later, one per row. The link rows fail even when the
  // target's text is right, and the Hidden line makes the text differ from ours. The pipe row also
  // shows that is_enabled() does not wait for a writer.
  const Case cases[] = {
      {"our entry", [&] { std::ofstream(entry) << ours; }, true},
      {"a link to our entry's text",
       [&] {
         std::ofstream(other) << ours;
         std::filesystem::create_symlink(other, entry);
       },
       false},
      {"a link to nowhere", [&] { std::filesystem::create_symlink("missing", entry); }, false},
      {"a link to itself", [&] { std::filesystem::create_symlink("Orvo.desktop", entry); }, false},
      {"another program's entry",
       [&] { std::ofstream(entry) << autostart.entry_text("/usr/bin/other"); }, false},
      {"an entry turned off", [&] { std::ofstream(entry) << ours << "Hidden=true\n"; }, false},
      {"an empty file", [&] { std::ofstream{entry}; }, false},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, false},
      {"a folder", [&] { std::filesystem::create_directory(entry); }, false},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not its target, and accepts a missing path, so one call clears
    // whatever the previous row made. The link's target needs its own removal.
    std::filesystem::remove_all(entry);
    std::filesystem::remove_all(other);
    c.arrange();
    auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.ok()) << c.name << ": " << enabled.error();
    EXPECT_EQ(enabled.value(), c.enabled) << c.name;
  }
  // Another user's file with our text is not ours either.
  std::filesystem::remove_all(entry);
  std::ofstream(entry) << ours;
  // Giving a file away needs privilege, so this check runs only where chown succeeds.
  if (::chown(entry.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(autostart.is_enabled().value(), false);
  }
}

TEST(Paths, ApplicationFoldersAreMadeForThisUserOnly) {
  TempDir dir;
  // A known mask makes the results tell something: plain creation under 022 would give 0755, so
  // 0700 must come from make_private_dir.
  const mode_t mask = ::umask(022);
  struct stat st {};
  // Every missing folder on the way is made 0700.
  const auto deep = dir.path() / "a" / "b" / "app";
  ASSERT_TRUE(make_private_dir(deep).ok());
  for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // An existing folder of this program is narrowed; its parents are not this program's.
  std::filesystem::create_directories(dir.path() / "open" / "app");
  // The modes are set with chmod because those given at creation pass through the mask.
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() / "open" / "app").c_str(), 02775), 0);
  ASSERT_TRUE(make_private_dir(dir.path() / "open" / "app").ok());
  ASSERT_EQ(::stat((dir.path() / "open" / "app").c_str(), &st), 0);
  // Only the bits for group and others are dropped: 02775 becomes 02700, with the set-group-ID bit
  // kept.
  EXPECT_EQ(st.st_mode & 07777, 02700u);
  ASSERT_EQ(::stat((dir.path() / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A file where the folder should be.
  std::ofstream(dir.path() / "plain") << "x";
  // An existing path that is not a folder is an error, not something to replace.
  auto failed = make_private_dir(dir.path() / "plain");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Not a directory");
  // Files: narrowed when they are regular files of this user; a link is not followed.
  std::ofstream(dir.path() / "data") << "x";
  ASSERT_EQ(::chmod((dir.path() / "data").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir.path() / "data", dir.path() / "link");
  make_existing_file_private(dir.path() / "link");
  // stat follows links, so it reads the target's mode; 0644 shows that the call on the link did
  // not reach the file behind it.
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  make_existing_file_private(dir.path() / "data");
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(mask);
}

}  // namespace
}  // namespace orvo_desktop::framework
