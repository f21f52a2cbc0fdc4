/*
 * Checks the saved bytes, the file and directory modes, the load failures and the fallback path.
 * Tests that touch the disk first point HOME at a temporary directory, because the code under test
 * derives its paths from that variable.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

TEST(Config, SaveWritesPrivateFileInPrivateDirectory) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path());
  Config c{.Server = "https://s", .Token = "t<k>", .Email = "e@x"};
  ASSERT_TRUE(SaveConfig(c).has_value());
  EXPECT_EQ(configPath(), home.path() + "/.vntrl/config.json");
  EXPECT_EQ(readFile(configPath()).value(),
            "{\n  \"server\": \"https://s\",\n  \"token\": \"t\\u003ck\\u003e\",\n"
            "  \"email\": \"e@x\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(configDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second save replaces an existing file and adds the optional keys, which the exact text
  // above lacks because both were empty.
  c.GiteaURL = "https://git";
  c.GiteaToken = "gt";
  ASSERT_TRUE(SaveConfig(c).has_value());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Token, "t<k>");
  EXPECT_EQ(loaded->GiteaToken, "gt");
}

// ~/.vntrl holds the token, the clones and the worktrees: private however it came to be.
TEST(Config, DirectoryIsPrivateWhetherNewOrFound) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the directory's mode before, none when absent
    bool through_save;               // SaveConfig, else ensureConfigDir as the worker does
  };
  const Case cases[] = {
      {"created by save", std::nullopt, true}, {"created at worker start", std::nullopt, false},
      {"0755 fixed by save", 0755, true},      {"0755 fixed at worker start", 0755, false},
      {"0777 fixed by save", 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::ScopedEnv env("HOME", home.path());
    const std::string dir = home.path() + "/.vntrl";
    if (c.existing) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // mkdir filters its mode through the umask, so chmod sets the exact starting mode; under
      // umask 022, asking mkdir for 0777 would give 0755.
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    if (c.through_save) {
      ASSERT_TRUE(SaveConfig({.Server = "https://s", .Token = "t"}).has_value());
    } else {
      ASSERT_TRUE(ensureConfigDir().has_value());
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(Config, LoadFailures) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path());
  EXPECT_FALSE(LoadConfig().has_value());  // missing
  home.file(".vntrl/config.json", "{\"server\": 5}");
  EXPECT_FALSE(LoadConfig().has_value());  // wrong type
  // Valid JSON, so this load fails on the top-level type and not on parsing.
  home.file(".vntrl/config.json", "[]");
  EXPECT_FALSE(LoadConfig().has_value());
  // The unknown member is skipped even though it holds an object, and the absent token and email
  // are no error.
  home.file(".vntrl/config.json", "{\"server\":\"s\",\"unknown\":{}}");
  EXPECT_EQ(LoadConfig().value().Server, "s");
}

TEST(Config, BlankHomeUsesWorkingDirectory) {
  // A single space counts as no home, so the path comes out relative; nothing is written to disk.
  testing::ScopedEnv env("HOME", " ");
  EXPECT_EQ(configPath(), ".vntrl/config.json");
}

}  // namespace
}  // namespace vexa::core
