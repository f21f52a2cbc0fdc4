#include "setup/autostart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Autostart, PathAndStatusFollowTheConfigurationHome) {
  TempDir home, xdg;
  ScopedEnv home_env("HOME", home.path());
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string dir;
  };
  const Case cases[] = {
      {"configuration home set", xdg.path(), xdg.path()},
      {"configuration home empty", "", core::joinPath(home.path(), ".config")},
      {"configuration home unset", std::nullopt, core::joinPath(home.path(), ".config")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg_env("XDG_CONFIG_HOME", c.xdg);
    const std::string want = core::joinPath(c.dir, "autostart/vexa.desktop");
    EXPECT_EQ(autostartPath(), want);
    AutostartState before = autostartStatus();
    EXPECT_FALSE(before.enabled);
    EXPECT_EQ(before.path, want);
    (void)core::makeDirs(core::dirName(want), 0755);
    ASSERT_TRUE(core::writeFileAtomic(want, "[Desktop Entry]\n", 0644).has_value());
    EXPECT_TRUE(autostartStatus().enabled);
    std::remove(want.c_str());
  }
}

}  // namespace
}  // namespace vexa::setup
