/*
 * Runs the autostart code against real files while HOME and XDG_CONFIG_HOME point into temporary
 * directories, which keeps the user's own configuration out of play. The entry text is tested
 * alone, from executable path to Exec value. The command is tested through its exit status, its
 * two output streams and the file it leaves, first as one continuous session and then with
 * directories arranged to make single steps fail.
 */
#include "setup/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "core/files.h"
#include "core/text.h"
#include "setup/service.h"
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
    // nullopt unsets the variable and "" sets it to nothing; both must fall back to .config under
    // the home directory.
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
    // Set inside the loop, so each case runs under its own value while HOME stays the same.
    ScopedEnv xdg_env("XDG_CONFIG_HOME", c.xdg);
    const std::string want = core::joinPath(c.dir, "autostart/vexa.desktop");
    EXPECT_EQ(autostartPath(), want);
    // The service unit is placed under the same configuration home, so both paths must follow the
    // variable together.
    EXPECT_EQ(serviceUnitPath(), core::joinPath(c.dir, "systemd/user/vexa.service"));
    AutostartState before = autostartStatus();
    // The last two cases share one .config directory, so this holds for the third only because the
    // second ends by disabling.
    EXPECT_FALSE(before.enabled);
    EXPECT_EQ(before.path, want);
    // The test itself makes no autostart directory, so enabling has to create it.
    ASSERT_TRUE(autostartEnable().has_value());
    EXPECT_TRUE(autostartStatus().enabled);
    ASSERT_TRUE(autostartDisable().has_value());
    EXPECT_FALSE(core::pathExists(want));
  }
}

// The Exec key as the desktop session reads it back: quoting for reserved characters, "%%"
// for a literal percent, and the two backslash levels (the argument's and the string's).
TEST(AutostartEntryText, QuotesAndEscapesTheExecutablePath) {
  struct Case {
    const char* name;
    std::string exe;
    std::string exec;  // the Exec key's value before " --worker"
  };
  // The raw strings show the value exactly as it stands in the file. In the double-quote case each
  // inner quote first gains one backslash, which the string level doubles, so "q" is written
  // \\"q\\". A percent alone is doubled without quotes; a single quote forces quotes but takes no
  // backslash.
  const Case cases[] = {
      {"plain path", "/usr/bin/vexa", "/usr/bin/vexa"},
      {"spaces", "/opt/my apps/vexa", R"("/opt/my apps/vexa")"},
      {"percent is no field code", "/opt/100%/vexa", "/opt/100%%/vexa"},
      {"percent and space", "/opt/100 %/vexa", R"("/opt/100 %%/vexa")"},
      {"dollar", "/opt/$X/vexa", R"("/opt/\\$X/vexa")"},
      {"double quotes", R"(/opt/"q"/vexa)", R"("/opt/\\"q\\"/vexa")"},
      {"backslash", R"(/opt/a\b/vexa)", R"("/opt/a\\\\b/vexa")"},
      {"backtick", "/opt/`id`/vexa", R"("/opt/\\`id\\`/vexa")"},
      {"single quote", "/opt/it's/vexa", R"("/opt/it's/vexa")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = autostartEntryText(c.exe);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // Comparing the whole text also catches a value that spills over into the keys around Exec.
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=vntrl\n"
              "Comment=Ventrel AI Agent Worker\n"
              "Exec=" +
                  c.exec + " --worker\n" +
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n"
                  "Hidden=false\n");
  }
}

TEST(AutostartEntryText, RefusesControlCharacters) {
  // The first path would add a Hidden key of its own if its line feed were let through. \x7f is
  // the delete character, a control character that lies outside the range below the blank.
  for (const std::string exe : {"/opt/a\nHidden=true/vexa", "/opt/a\rb", "/opt/\x7f"}) {
    SCOPED_TRACE(exe);
    auto text = autostartEntryText(exe);
    ASSERT_FALSE(text.has_value());
    // The path is quoted in the message, so the expected text is built with the same core::quote.
    EXPECT_EQ(text.error().message(),
              "executable path " + core::quote(exe) + " holds a control character");
  }
}

// One user's session: the command run in turn, each step checked for its output, status and
// the entry on disk.
TEST(AutostartCommand, EnableStatusDisable) {
  TempDir home, xdg;
  ScopedEnv home_env("HOME", home.path());
  ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path());
  const std::string entry = core::joinPath(xdg.path(), "autostart/vexa.desktop");
  const std::string not_configured =
      "✗ Autostart is not configured\n  Run 'vexa autostart enable' to start vexa on login\n";
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_out;
    std::string want_err;
    // Whether the entry must exist once the step has run, not before it.
    bool want_entry;
  };
  // The steps share one directory and each starts from what the last one left, so their order
  // matters. Enabling twice must succeed, and the unknown action must leave the existing entry in
  // place.
  const Step steps[] = {
      {"status without an entry", {}, 0, not_configured, "", false},
      {"disable when absent", {"disable"}, 0, "✓ Autostart disabled\n", "", false},
      {"enable", {"enable"}, 0, "✓ Autostart enabled — vexa will start on login\n", "", true},
      {"enable again", {"enable"}, 0, "✓ Autostart enabled — vexa will start on login\n", "", true},
      {"status", {"status"}, 0, "✓ Autostart is enabled (" + entry + ")\n", "", true},
      {"no action is status", {}, 0, "✓ Autostart is enabled (" + entry + ")\n", "", true},
      {"unknown action", {"on"}, 1, "", "Usage: vexa autostart [enable|disable|status]\n", true},
      {"disable", {"disable"}, 0, "✓ Autostart disabled\n", "", false},
      {"status after disable", {"status"}, 0, not_configured, "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // New streams for each step, so the output compared is that step's alone.
    std::ostringstream out, err;
    EXPECT_EQ(runAutostartCommand(s.args, out, err), s.want_status);
    EXPECT_EQ(out.str(), s.want_out);
    EXPECT_EQ(err.str(), s.want_err);
    EXPECT_EQ(core::pathExists(entry), s.want_entry);
    // Checked after every step that should leave an entry, not just after enabling, so a status
    // call or a usage error that altered the file would show. The running executable is the test
    // program, and its path is inserted here unescaped, so it must hold no reserved character or
    // percent sign.
    if (s.want_entry) {
      EXPECT_EQ(core::readFile(entry).value_or(""),
                "[Desktop Entry]\n"
                "Type=Application\n"
                "Name=vntrl\n"
                "Comment=Ventrel AI Agent Worker\n"
                "Exec=" +
                    executablePath().value() +
                    " --worker\n"
                    "Terminal=false\n"
                    "X-GNOME-Autostart-enabled=true\n"
                    "Hidden=false\n");
      struct stat st {};
      ASSERT_EQ(::stat(entry.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST(AutostartCommand, Failures) {
  TempDir home, other;
  ScopedEnv home_env("HOME", home.path());
  {
    SCOPED_TRACE("configuration home is a file");
    // With a plain file as the configuration home, no directory can be made beneath it, so
    // enabling stops before it writes anything.
    ScopedEnv xdg_env("XDG_CONFIG_HOME", other.file("plain-file", "x"));
    std::ostringstream out, err;
    EXPECT_EQ(runAutostartCommand({"enable"}, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with("✗ Failed to enable autostart: create autostart directory: "))
        << err.str();
  }
  {
    SCOPED_TRACE("entry is a non-empty directory");
    TempDir xdg;
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path());
    (void)xdg.file("autostart/vexa.desktop/inside", "x");
    std::ostringstream out, err;
    // remove() cannot delete a directory with something in it, and the error is not ENOENT, so it
    // has to be reported.
    EXPECT_EQ(runAutostartCommand({"disable"}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with("✗ Failed to disable autostart: remove desktop entry: "))
        << err.str();
    std::ostringstream out2, err2;
    // The autostart directory already exists, so that step passes; the failure comes from the
    // write, since a file cannot take the place of a non-empty directory.
    EXPECT_EQ(runAutostartCommand({"enable"}, out2, err2), 1);
    EXPECT_TRUE(err2.str().starts_with("✗ Failed to enable autostart: write desktop entry: "))
        << err2.str();
  }
}

}  // namespace
}  // namespace vexa::setup
