#include "setup/service.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vexa::setup {

std::string configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') return xdg;
  return core::joinPath(core::homeDir().value_or(""), ".config");
}

std::string serviceUnitPath() {
  return core::joinPath(configHome(), "systemd/user/vexa.service");
}

bool serviceIsInstalled() { return core::pathExists(serviceUnitPath()); }

bool serviceIsRunning() {
  core::Command cmd{.program = "systemctl",
                    .args = {"--user", "is-active", "vexa.service"},
                    .combine_output = false};
  auto res = core::runProcess(core::Context(), cmd);
  return res && res->ok() && core::trim(res->output) == "active";
}

core::Result<void> serviceRestart() {
  core::Command cmd{.program = "systemctl", .args = {"--user", "restart", "vexa.service"}};
  auto res = core::runProcess(core::Context(), cmd);
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) return std::unexpected(res->error());
  return {};
}

core::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return core::failWrap("cannot determine executable path",
                          core::errnoError("readlink /proc/self/exe", errno));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vexa::setup
