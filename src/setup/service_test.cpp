#include "setup/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using testing::FakeSystemd;
using testing::ScopedEnv;
using testing::TempDir;

std::string unitText(const std::string& exe, const std::string& server, const std::string& home) {
  return "[Unit]\n"
         "Description=Ventrel Desktop Client\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exe + " --worker --server " + server +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "Environment=HOME=" +
         home +
         "\n"
         "EnvironmentFile=-" +
         home +
         "/.config/ventrel/vexa.env\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

TEST(ServiceInstall, WritesTheUnitUnderTheConfigurationHomeAndStartsIt) {
  FakeSystemd sd;
  ASSERT_TRUE(serviceInstall("/opt/vexa/bin/vexa", "http://127.0.0.1:9000").has_value());
  const std::string unit = core::joinPath(sd.xdg(), "systemd/user/vexa.service");
  EXPECT_EQ(serviceUnitPath(), unit);
  EXPECT_EQ(core::readFile(unit).value_or(""),
            unitText("/opt/vexa/bin/vexa", "http://127.0.0.1:9000", sd.home()));
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(sd.log(),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable vexa.service\n"
            "systemctl --user start vexa.service\n"
            "loginctl enable-linger\n");
  EXPECT_TRUE(serviceIsInstalled());

  // Installing again replaces the unit with the new server.
  ASSERT_TRUE(serviceInstall("/opt/vexa/bin/vexa", "https://other").has_value());
  EXPECT_EQ(core::readFile(unit).value_or(""),
            unitText("/opt/vexa/bin/vexa", "https://other", sd.home()));
}

TEST(ServiceInstall, StopsAtTheFirstFailingCommand) {
  struct Case {
    const char* name;
    std::string fail_on;
    std::string want_error;
    std::string want_log;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload",
       "systemctl --user daemon-reload failed: Failed to daemon-reload unit\n: exit status 1",
       "systemctl --user daemon-reload\n"},
      {"enable", "enable",
       "systemctl --user enable vexa.service failed: Failed to enable unit\n: exit status 1",
       "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"},
      {"start", "start",
       "systemctl --user start vexa.service failed: Failed to start unit\n: exit status 1",
       "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"
       "systemctl --user start vexa.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    sd.failOn(c.fail_on);
    auto ok = serviceInstall("/usr/bin/vexa", "https://s");
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.want_error);
    EXPECT_EQ(sd.log(), c.want_log);
  }
}

TEST(ServiceInstall, WithoutSystemctlFailsAtTheFirstCommand) {
  FakeSystemd sd;
  sd.removeSystemctl();
  auto ok = serviceInstall("/usr/bin/vexa", "https://s");
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("systemctl --user daemon-reload failed: : "))
      << ok.error().message();
  EXPECT_FALSE(serviceIsRunning());
}

TEST(ServiceInstall, UnitDirectoryThatCannotBeCreated) {
  FakeSystemd sd;
  TempDir other;
  const std::string blocker = other.file("not-a-dir", "x");
  ScopedEnv xdg("XDG_CONFIG_HOME", blocker);
  auto ok = serviceInstall("/usr/bin/vexa", "https://s");
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("create systemd user dir: "))
      << ok.error().message();
  EXPECT_EQ(sd.log(), "");
}

TEST(ServiceIsRunning, OnlyAnExactActiveAnswerWithStatusZero) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    bool want;
  };
  const Case cases[] = {
      {"active", "active\n", 0, true},      {"activating", "activating\n", 0, false},
      {"failed", "failed\n", 3, false},     {"active but non-zero", "active\n", 3, false},
      {"inactive", "inactive\n", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    sd.isActiveAnswer(c.answer, c.status);
    EXPECT_EQ(serviceIsRunning(), c.want);
    EXPECT_EQ(sd.log(), "systemctl --user is-active vexa.service\n");
  }
}

TEST(ServiceRestart, ReportsAFailingRestart) {
  FakeSystemd sd;
  ASSERT_TRUE(serviceRestart().has_value());
  sd.failOn("restart");
  auto ok = serviceRestart();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "exit status 1");
  EXPECT_EQ(sd.log(),
            "systemctl --user restart vexa.service\nsystemctl --user restart vexa.service\n");
}

TEST(ServiceUninstall, StopsDisablesAndDeletesAlsoWhenNothingIsInstalled) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "never installed");
    FakeSystemd sd;
    if (installed) {
      ASSERT_TRUE(serviceInstall("/usr/bin/vexa", "https://s").has_value());
      sd.failOn("stop");  // failures are ignored
    }
    const std::string before = sd.log();
    std::ostringstream out;
    EXPECT_EQ(runUninstallCommand(out), 0);
    EXPECT_EQ(out.str(), "Removing Ventrel service...\n✓ Ventrel service removed.\n");
    EXPECT_EQ(sd.log().substr(before.size()),
              "systemctl --user stop vexa.service\nsystemctl --user disable vexa.service\n");
    EXPECT_FALSE(serviceIsInstalled());
  }
}

TEST(InstallCommand, UsesTheConfiguredServerAndTheRunningExecutable) {
  FakeSystemd sd;
  ASSERT_TRUE(core::SaveConfig({.Server = "http://127.0.0.1:9000", .Token = "t"}).has_value());
  std::ostringstream out, err;
  EXPECT_EQ(runInstallCommand(out, err), 0);
  EXPECT_EQ(out.str(),
            "Installing Ventrel as a background service...\n"
            "✓ Ventrel installed and started.\n"
            "  It will run in the background and start automatically on login.\n");
  EXPECT_EQ(err.str(), "");
  const std::string unit = core::readFile(serviceUnitPath()).value_or("");
  EXPECT_NE(unit.find("ExecStart=" + executablePath().value() +
                      " --worker --server http://127.0.0.1:9000\n"),
            std::string::npos)
      << unit;
}

TEST(InstallCommand, ReportsAFailedInstall) {
  FakeSystemd sd;
  sd.failOn("enable");
  std::ostringstream out, err;
  EXPECT_EQ(runInstallCommand(out, err), 1);
  EXPECT_EQ(out.str(), "Installing Ventrel as a background service...\n");
  EXPECT_EQ(err.str(),
            "Install failed: systemctl --user enable vexa.service failed: Failed to enable "
            "unit\n: exit status 1\n");
}

}  // namespace
}  // namespace vexa::setup
