/*
 * Checks the unit's text, the install, restart and uninstall calls and the command front ends
 * without touching a real service manager. Tests that run commands first create a FakeSystemd,
 * which supplies the home and configuration directories, can be told to fail, and records the
 * command lines it is given. Comparing that whole record checks the order of the commands and also
 * that nothing else ran. Expected unit files come from unitWith, which takes values already in
 * escaped form, or from unitText, which builds them for plain values.
 */
#include "setup/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/context.h"
#include "core/files.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using testing::FakeSystemd;
using testing::ScopedEnv;
using testing::TempDir;

// The unit with the values of its ExecStart=, Environment= and EnvironmentFile= lines.
std::string unitWith(const std::string& exec_start, const std::string& environment,
                     const std::string& environment_file) {
  // The text is spelled out in full, so a change to any line of the unit, even a blank one, fails
  // the tests that compare it. The three arguments go in as given: a caller that expects quoting
  // must pass the quotes.
  return "[Unit]\n"
         "Description=Ventrel Desktop Client\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec_start +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "Environment=" +
         environment +
         "\n"
         "EnvironmentFile=" +
         environment_file +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Does no escaping, so it suits only values that the unit carries unchanged. The "-" before the
// path tells systemd to go on when the environment file is absent. For home /home/u the line ends
// in -/home/u/.config/ventrel/vexa.env, a path built from the home directory and not from
// XDG_CONFIG_HOME.
std::string unitText(const std::string& exe, const std::string& server, const std::string& home) {
  return unitWith(exe + " --worker --server " + server, "HOME=" + home,
                  "-" + home + "/.config/ventrel/vexa.env");
}

TEST(ServiceInstall, WritesTheUnitUnderTheConfigurationHomeAndStartsIt) {
  FakeSystemd sd;
  ASSERT_TRUE(serviceInstall("/opt/vexa/bin/vexa", "http://127.0.0.1:9000").has_value());
  const std::string unit = core::joinPath(sd.xdg(), "systemd/user/vexa.service");
  EXPECT_EQ(serviceUnitPath(), unit);
  EXPECT_EQ(core::readFile(unit).value_or(""),
            unitText("/opt/vexa/bin/vexa", "http://127.0.0.1:9000", sd.home()));
  // The mode is read from the file itself; masking with 0777 drops the file type bits that st_mode
  // also holds.
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order matters: daemon-reload has to come first so that the manager knows the new unit
  // before it is enabled and started. Lingering comes last and is a loginctl call, not a systemctl
  // one.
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

// A failing command must end the installation. Each expected log therefore stops with the command
// that failed, and loginctl appears in none of them.
TEST(ServiceInstall, StopsAtTheFirstFailingCommand) {
  struct Case {
    const char* name;
    // One word of the command line that is to fail; the fake then prints a failure message and
    // exits with 1, and both show up in want_error.
    std::string fail_on;
    std::string want_error;
    std::string want_log;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload",
       "systemctl --user daemon-reload failed: Failed to daemon-reload unit (exit status 1)",
       "systemctl --user daemon-reload\n"},
      {"enable", "enable",
       "systemctl --user enable vexa.service failed: Failed to enable unit (exit status 1)",
       "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"},
      {"start", "start",
       "systemctl --user start vexa.service failed: Failed to start unit (exit status 1)",
       "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"
       "systemctl --user start vexa.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts with an empty log, which the exact comparison below depends
    // on.
    FakeSystemd sd;
    sd.failOn(c.fail_on);
    auto ok = serviceInstall("/usr/bin/vexa", "https://s");
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.want_error);
    EXPECT_EQ(sd.log(), c.want_log);
  }
}

// Here the command cannot even start, so there is no output to quote and the error follows
// "failed: " directly. Only the beginning is compared, which leaves the wording of the cause open.
TEST(ServiceInstall, WithoutSystemctlFailsAtTheFirstCommand) {
  FakeSystemd sd;
  sd.removeSystemctl();
  auto ok = serviceInstall("/usr/bin/vexa", "https://s");
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("systemctl --user daemon-reload failed: "))
      << ok.error().message();
  // A doubled separator would show that an empty part had been joined into the message.
  EXPECT_EQ(ok.error().message().find(": : "), std::string::npos) << ok.error().message();
  // The same missing program makes the status query answer false; it has no way to report an
  // error.
  EXPECT_FALSE(serviceIsRunning());
}

TEST(ServiceInstall, UnitDirectoryThatCannotBeCreated) {
  FakeSystemd sd;
  TempDir other;
  // A regular file takes the place of the configuration home, so no directory can be created
  // beneath it.
  const std::string blocker = other.file("not-a-dir", "x");
  // Must come after sd, whose own configuration home this value replaces.
  ScopedEnv xdg("XDG_CONFIG_HOME", blocker);
  auto ok = serviceInstall("/usr/bin/vexa", "https://s");
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("create systemd user dir: "))
      << ok.error().message();
  // The directory is created before the first command, so a failure there leaves the log empty.
  EXPECT_EQ(sd.log(), "");
}

// The lines of a unit that carry the executable, the server and the home directory, as the
// service manager must read them back: quoted and escaped, never split into lines of their own.
TEST(ServiceUnitText, QuotesAndEscapesWhatItCarries) {
  struct Case {
    const char* name;
    std::string exe, server, home;
    // The expected values in escaped form. environment_file holds only the "-" and the home
    // directory; the loop appends the rest of the path.
    std::string exec_start, environment, environment_file;
  };
  // The three lines follow different rules. "%" is doubled in all of them, but "$" only in
  // ExecStart: home /home/$u stays as it is in Environment. Quotes, backslashes and spaces cause
  // quoting in ExecStart and Environment, where the quotes enclose the whole assignment, as in
  // "HOME=/home/j doe"; EnvironmentFile takes the same characters bare.
  const Case cases[] = {
      {"plain values stay as they are", "/usr/bin/vexa", "https://s:8443/v1", "/home/u",
       "/usr/bin/vexa --worker --server https://s:8443/v1", "HOME=/home/u", "-/home/u"},
      {"percent is no specifier", "/opt/100%/vexa", "https://s/a%20b", "/home/100%",
       "/opt/100%%/vexa --worker --server https://s/a%%20b", "HOME=/home/100%%", "-/home/100%%"},
      {"dollar is no variable on the command line", "/opt/$X/vexa", "https://s/$HOME", "/home/$u",
       "/opt/$$X/vexa --worker --server https://s/$$HOME", "HOME=/home/$u", "-/home/$u"},
      {"double quotes", "/opt/\"q\"/vexa", "https://s/\"x\"", "/home/\"u\"",
       R"("/opt/\"q\"/vexa" --worker --server "https://s/\"x\"")", R"("HOME=/home/\"u\"")",
       "-/home/\"u\""},
      {"backslash", R"(/opt/a\b/vexa)", R"(https://s/\x)", R"(/home/a\u)",
       R"("/opt/a\\b/vexa" --worker --server "https://s/\\x")", R"("HOME=/home/a\\u")",
       R"(-/home/a\u)"},
      {"spaces in paths", "/opt/my apps/vexa", "https://s/?a=b c", "/home/j doe",
       R"("/opt/my apps/vexa" --worker --server "https://s/?a=b c")", R"("HOME=/home/j doe")",
       "-/home/j doe"},
      {"a lone semicolon is no command separator", "/usr/bin/vexa", ";", "/home/u",
       R"(/usr/bin/vexa --worker --server ";")", "HOME=/home/u", "-/home/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = serviceUnitText(c.exe, c.server, c.home);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, unitWith(c.exec_start, c.environment,
                              c.environment_file + "/.config/ventrel/vexa.env"));
  }
}

// The refusal happens before anything is written or run, although its message carries the "write
// unit file: " prefix.
TEST(ServiceInstall, RefusesControlCharactersAndWritesNothing) {
  struct Case {
    const char* name;
    std::string exe, server;
    std::string want_error;
  };
  const Case cases[] = {
      {"line feed in the server URL adds no line", "/usr/bin/vexa",
       "https://s\nExecStartPre=/bin/touch /tmp/x",
       R"(write unit file: server URL "https://s\nExecStartPre=/bin/touch /tmp/x" holds a control character)"},
      {"carriage return in the server URL", "/usr/bin/vexa", "https://s\r",
       R"(write unit file: server URL "https://s\r" holds a control character)"},
      {"tab in the executable path", "/opt/a\tb/vexa", "https://s",
       R"(write unit file: executable path "/opt/a\tb/vexa" holds a control character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    auto ok = serviceInstall(c.exe, c.server);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.want_error);
    EXPECT_FALSE(serviceIsInstalled());
    EXPECT_EQ(sd.log(), "");
  }
}

TEST(ServiceIsRunning, OnlyAnExactActiveAnswerWithStatusZero) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    bool want;
  };
  // Both conditions count. "activating" with status 0 would pass a test on the first letters
  // "activ", and "active" with status 3 would pass one on the text alone.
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
  // Set only after one restart has succeeded, so the same fake shows both outcomes.
  sd.failOn("restart");
  auto ok = serviceRestart();
  ASSERT_FALSE(ok.has_value());
  // Unlike the errors of serviceInstall, this one is the bare cause, without the command line or
  // its output.
  EXPECT_EQ(ok.error().message(), "exit status 1");
  EXPECT_EQ(sd.log(),
            "systemctl --user restart vexa.service\nsystemctl --user restart vexa.service\n");
}

TEST(ServiceUninstall, StopsDisablesAndDeletesOrSaysThereWasNothingToRemove) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "never installed");
    FakeSystemd sd;
    if (installed) {
      ASSERT_TRUE(serviceInstall("/usr/bin/vexa", "https://s").has_value());
      sd.failOn("stop");  // failures are ignored
    }
    // The log keeps growing, so the length before the uninstall is needed to cut off the commands
    // that the installation ran.
    const std::string before = sd.log();
    std::ostringstream out;
    EXPECT_EQ(runUninstallCommand(out), 0);
    if (installed) {
      EXPECT_EQ(out.str(), "Removing Ventrel service...\n✓ Ventrel service removed.\n");
      // The disable command follows even though stop failed. No daemon-reload is expected after
      // the unit file is deleted.
      EXPECT_EQ(sd.log().substr(before.size()),
                "systemctl --user stop vexa.service\nsystemctl --user disable vexa.service\n");
    } else {
      EXPECT_EQ(out.str(), "Nothing to remove: no Ventrel service is installed (" +
                               serviceUnitPath() + " does not exist).\n");
      EXPECT_EQ(sd.log(), "");
    }
    EXPECT_FALSE(serviceIsInstalled());
  }
}

// Without a user session bus, install says what is missing and how to get it, whichever
// wording systemctl used; the other commands add the same hint.
TEST(InstallCommand, WithoutAUserSessionBusSaysWhatIsMissing) {
  const char* const said[] = {
      "Failed to connect to bus: No medium found",
      "Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS and "
      "$XDG_RUNTIME_DIR not defined",
  };
  for (const char* message : said) {
    SCOPED_TRACE(message);
    FakeSystemd sd;
    // Matches every systemctl --user call, so the installation already fails at daemon-reload, the
    // command named in the expected message.
    sd.failOn("--user");
    sd.failureMessage(message);
    std::ostringstream out, err;
    EXPECT_EQ(runInstallCommand(out, err), 1);
    EXPECT_EQ(err.str(),
              "Install failed: the user service manager cannot be reached (no user session bus): "
              "run this from a login session of this user (a desktop or ssh login, not su or "
              "sudo), or run `loginctl enable-linger $USER` once and log in again (systemctl "
              "--user daemon-reload: " +
                  std::string(message) + ")\n");
    // For the service command, systemctl's own words go to the output stream, and the hint goes to
    // the error stream.
    std::ostringstream sout, serr;
    EXPECT_EQ(runServiceCommand({"start"}, sout, serr, core::Context()), 1);
    EXPECT_EQ(sout.str(), std::string(message) + "\n");
    EXPECT_NE(serr.str().find("Hint: the user service manager cannot be reached"),
              std::string::npos)
        << serr.str();
  }
}

TEST(ServiceCommand, RunsTheServiceManagerAndTheJournal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string fail_on;
    int want_status;
    std::string want_log, want_out, want_err;
  };
  const std::string usage =
      "Usage: vexa service status|start|stop|logs [journalctl flags, e.g. -f]\n";
  // A failing status passes on its exit status without an error line, since a stopped service is
  // an ordinary answer; a failing stop adds one. Wrong usage gives 2 and leaves the log empty. The
  // unknown subcommand ends in a real escape character, which must be printed as the four
  // characters \x1b so that it cannot act on the terminal.
  const Case cases[] = {
      {"status", {"status"}, "", 0, "systemctl --user status --no-pager vexa.service\n", "", ""},
      {"status of a stopped service",
       {"status"},
       "status",
       1,
       "systemctl --user status --no-pager vexa.service\n",
       "Failed to status unit\n",
       ""},
      {"start", {"start"}, "", 0, "systemctl --user start vexa.service\n", "", ""},
      {"stop", {"stop"}, "", 0, "systemctl --user stop vexa.service\n", "", ""},
      {"stop fails",
       {"stop"},
       "stop",
       1,
       "systemctl --user stop vexa.service\n",
       "Failed to stop unit\n",
       "systemctl --user stop vexa.service failed: exit status 1\n"},
      {"logs",
       {"logs"},
       "",
       0,
       "journalctl --user -u vexa --no-pager\n",
       "vexa[1]: polling for tasks\n",
       ""},
      {"logs follow",
       {"logs", "-f"},
       "",
       0,
       "journalctl --user -u vexa --no-pager -f\n",
       "vexa[1]: polling for tasks\n",
       ""},
      {"no subcommand", {}, "", 2, "", "", "Missing subcommand\n" + usage},
      {"unknown subcommand",
       {"restart\x1b"},
       "",
       2,
       "",
       "",
       "Unknown subcommand: restart\\x1b\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    // An empty fail_on means that no command is to fail.
    if (!c.fail_on.empty()) sd.failOn(c.fail_on);
    std::ostringstream out, err;
    EXPECT_EQ(runServiceCommand(c.args, out, err, core::Context()), c.want_status);
    EXPECT_EQ(sd.log(), c.want_log);
    EXPECT_EQ(out.str(), c.want_out);
    EXPECT_EQ(err.str(), c.want_err);
  }
}

TEST(InstallCommand, UsesTheConfiguredServerAndTheRunningExecutable) {
  FakeSystemd sd;
  // The configuration has to be saved first, because the install command takes the server address
  // from it.
  ASSERT_TRUE(core::SaveConfig({.Server = "http://127.0.0.1:9000", .Token = "t"}).has_value());
  std::ostringstream out, err;
  EXPECT_EQ(runInstallCommand(out, err), 0);
  EXPECT_EQ(out.str(),
            "Installing Ventrel as a background service...\n"
            "✓ Ventrel installed and started.\n"
            "  It will run in the background and start automatically on login.\n");
  EXPECT_EQ(err.str(), "");
  const std::string unit = core::readFile(serviceUnitPath()).value_or("");
  // The line feed at the end pins the end of the address, so a longer one would not match. The
  // executable path is inserted unescaped, so the test binary must lie in a path of plain
  // characters.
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
  // Only the opening line may appear: the success message must not be printed once a step has
  // failed.
  EXPECT_EQ(out.str(), "Installing Ventrel as a background service...\n");
  EXPECT_EQ(err.str(),
            "Install failed: systemctl --user enable vexa.service failed: Failed to enable "
            "unit (exit status 1)\n");
}

}  // namespace
}  // namespace vexa::setup
