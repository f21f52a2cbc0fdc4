/*
 * Runs the install step against a fake systemd, one table row at a time, and compares the returned
 * status, both output streams and the log of service manager commands. A row that expects a status
 * also has its unit file read back.
 */
#include "cli/first_run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/files.h"
#include "setup/service.h"
#include "tests/support/fake_systemd.h"

namespace vexa::cli {
namespace {

using testing::FakeSystemd;

TEST(FirstRunServiceInstall, OnlyWithWorkerModeOffAndNoServiceYet) {
  const std::string installed_out =
      "\nInstalling Ventrel as a background service...\n"
      "✓ Ventrel installed and running in the background.\n"
      "  It will start automatically on login.\n";
  // Compared as one string, so a missing, extra or reordered command fails the row. The row that
  // fails on "start" expects the log to end there: lingering is not enabled after a failed start.
  const std::string commands =
      "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"
      "systemctl --user start vexa.service\nloginctl enable-linger\n";
  struct Case {
    const char* name;
    bool worker_mode;
    bool already_installed;
    std::string fail_on;
    std::optional<int> want_status;
    std::string want_out, want_err, want_log;
  };
  const Case cases[] = {
      {"worker mode (the default)", true, false, "", std::nullopt, "", "", ""},
      {"service already installed", false, true, "", std::nullopt, "", "", ""},
      {"installs and ends", false, false, "", 0, installed_out, "", commands},
      {"install fails", false, false, "start", std::nullopt,
       "\nInstalling Ventrel as a background service...\n",
       "Service install failed: systemctl --user start vexa.service failed: Failed to start "
       "unit (exit status 1)\nContinuing in foreground mode.\n",
       "systemctl --user daemon-reload\nsystemctl --user enable vexa.service\n"
       "systemctl --user start vexa.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd sd;
    if (c.already_installed) sd.installUnit();
    if (!c.fail_on.empty()) sd.failOn(c.fail_on);
    std::ostringstream out, err;
    EXPECT_EQ(firstRunServiceInstall(c.worker_mode, "http://127.0.0.1:9000", out, err),
              c.want_status);
    EXPECT_EQ(out.str(), c.want_out);
    EXPECT_EQ(err.str(), c.want_err);
    EXPECT_EQ(sd.log(), c.want_log);
    if (c.want_status) {
      // An unreadable unit file counts as empty text, in which find gives npos, so the check fails
      // instead of using a missing value. The newline in the searched text makes the server URL
      // the end of its line.
      EXPECT_NE(core::readFile(setup::serviceUnitPath())
                    .value_or("")
                    .find(" --worker --server http://127.0.0.1:9000\n"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexa::cli
