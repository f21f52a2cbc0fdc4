// The user service (vexa.service under the service manager's user instance) and the running
// executable's path.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace vexa::setup {

// The configuration home: XDG_CONFIG_HOME when set and non-empty, else ~/.config.
[[nodiscard]] std::string configHome();
// <configuration home>/systemd/user/vexa.service
[[nodiscard]] std::string serviceUnitPath();

// True when the unit file exists.
[[nodiscard]] bool serviceIsInstalled();
// True only when `systemctl --user is-active vexa.service` exits 0 and prints exactly "active".
[[nodiscard]] bool serviceIsRunning();
// Runs `systemctl --user restart vexa.service`; its failure (a non-zero exit too) is the error.
[[nodiscard]] core::Result<void> serviceRestart();

// The absolute path of the running program (/proc/self/exe), or
// "cannot determine executable path: %w".
[[nodiscard]] core::Result<std::string> executablePath();

}  // namespace vexa::setup
