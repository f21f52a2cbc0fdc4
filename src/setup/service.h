// The user service: vexa.service under the service manager's user instance, which runs the
// client in worker mode against one server, restarts it when it fails and starts it with the
// user's session; the install and uninstall commands; the running executable's path.
//   if (auto ok = serviceInstall(*executablePath(), "https://server"); !ok) report(ok.error());
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::setup {

// The configuration home: XDG_CONFIG_HOME when set and non-empty, else ~/.config.
[[nodiscard]] std::string configHome();
// <configuration home>/systemd/user/vexa.service
[[nodiscard]] std::string serviceUnitPath();

// The unit file's text for this executable, server and home directory. Each value is quoted
// and escaped as the service manager reads it back ("%" as "%%", "$" as "$$" on the command
// line, double quotes with backslash escapes around a value that holds anything but plain
// characters); a value with a control character (a line feed would start a line of its own)
// is refused: "<what> <quoted value> holds a control character".
[[nodiscard]] core::Result<std::string> serviceUnitText(const std::string& execPath,
                                                        const std::string& serverURL,
                                                        const std::string& home);

// Refuses a value that holds an ASCII control character (U+0000-U+001F, U+007F), which no line
// of a unit file or desktop entry can carry: "<what> <quoted value> holds a control character".
[[nodiscard]] core::Result<void> refuseControlCharacters(std::string_view what,
                                                         std::string_view value);

// Writes the unit (mode 0644, replacing an earlier one), then runs `systemctl --user`
// daemon-reload, enable and start in turn, and `loginctl enable-linger` (its outcome ignored).
// Errors: "create systemd user dir: ...", "write unit file: ...", or for the first command that
// cannot start or exits non-zero "<command line> failed: <its output> (<error>)" ("<command
// line> failed: <error>" without output); when systemctl finds no user session bus, what is
// missing and how to get it (a login session, `loginctl enable-linger $USER`). Blocks.
[[nodiscard]] core::Result<void> serviceInstall(const std::string& execPath,
                                                const std::string& serverURL);
// Stops and disables the service and deletes the unit file; every failure is ignored, so an
// absent service is removed successfully. Does not reload the service manager. Blocks.
void serviceUninstall();

// True when the unit file exists.
[[nodiscard]] bool serviceIsInstalled();
// True only when `systemctl --user is-active vexa.service` exits 0 and prints exactly "active".
[[nodiscard]] bool serviceIsRunning();
// Runs `systemctl --user restart vexa.service`; its failure (a non-zero exit too) is the error.
[[nodiscard]] core::Result<void> serviceRestart();

// The absolute path of the running program (/proc/self/exe), or
// "cannot determine executable path: " and the cause.
[[nodiscard]] core::Result<std::string> executablePath();

// The `install` command: installs the service for this executable and the configured server
// (else the built-in one). Gives the exit status.
int runInstallCommand(std::ostream& out, std::ostream& err);
// The `uninstall` command; always gives 0. With no unit file it says there was nothing to
// remove and runs nothing.
int runUninstallCommand(std::ostream& out);

// The `service` command: `status` (systemctl --user status, its exit status passed on), `start`,
// `stop` (systemctl --user), `logs` (journalctl --user -u vexa, further arguments passed on, so
// `logs -f` follows). Output is copied line by line to `out` as it comes; a missing user
// session bus adds a hint on `err`. An unknown or missing subcommand gives 2; a command that
// cannot start or fails gives 1. Blocks until the command ends or `ctx` does.
int runServiceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const core::Context& ctx);

}  // namespace vexa::setup
