// The per-user directories and the autostart entry behind the openAtLogin setting.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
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
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.config/app.orvo.desktop",
       "/home/u/.local/share/app.orvo.desktop"},
      {"/home/u", "/x/conf", "/x/data", "/x/conf/app.orvo.desktop", "/x/data/app.orvo.desktop"},
      {"/home/u", "relative/conf", "", "/home/u/.config/app.orvo.desktop",
       "/home/u/.local/share/app.orvo.desktop"},
  };
  for (const auto& c : cases) {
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

TEST(Paths, WithoutHomeThePasswordDatabaseAnswers) {
  ScopedEnv env;
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  auto config = user_config_dir();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(config.value().is_absolute());
  EXPECT_EQ(config.value().filename(), ".config");
}

TEST(ExecQuoting, EscapesForTheExecLineAndTheStringValue) {
  struct Case {
    const char* argument;
    const char* line;
  };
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
  env.set("XDG_CONFIG_HOME", dir.path().c_str());
  Autostart autostart(
      {.name = "Orvo", .args = {"--background"}, .directory = {}, .executable = "/opt/orvo/orvo"});
  auto entry = dir.path() / "autostart" / "Orvo.desktop";
  ASSERT_EQ(autostart.entry_path().value(), entry);

  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.disable().ok());  // nothing to remove is fine
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Orvo\n"
            "Comment=Orvo startup script\nExec=\"/opt/orvo/orvo\" \"--background\"\n"
            "StartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(autostart.enable().ok());  // again: still one whole entry
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart.is_enabled().value(), false);
}

TEST(Autostart, StartsThisProgramByDefault) {
  TempDir dir;
  Autostart autostart({.args = {"--background"}, .directory = dir.path(), .executable = {}});
  ASSERT_TRUE(autostart.enable().ok());
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(read_text(dir.path() / "Orvo.desktop")
                .find("\nExec=\"" + self.string() + "\" \"--background\"\n"),
            std::string::npos);
}

// Failures made from the file system's shape, so that they hold for any user.
TEST(Autostart, FailuresCarryATextAndLeaveNoLitter) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  Autostart under_file({.args = {"--background"},
                        .directory = dir.path() / "plain" / "autostart",
                        .executable = "/bin/true"});
  auto enabled = under_file.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "Could not create the autostart folder: Not a directory");
  EXPECT_EQ(under_file.is_enabled().value(), false);

  // Something else holds the entry's name: neither written over nor removed.
  Autostart here({.args = {"--background"}, .directory = dir.path(), .executable = "/bin/true"});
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

  std::filesystem::remove_all(dir.path() / "Orvo.desktop");
  std::filesystem::create_symlink("Orvo.desktop", dir.path() / "Orvo.desktop");
  auto looped = here.is_enabled();
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(),
            "Could not read the autostart entry: Too many levels of symbolic links");
}

}  // namespace
}  // namespace orvo_desktop::framework
