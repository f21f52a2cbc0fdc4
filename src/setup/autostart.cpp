#include "setup/autostart.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "core/files.h"
#include "setup/service.h"

namespace vexa::setup {

std::string autostartPath() { return core::joinPath(configHome(), "autostart/vexa.desktop"); }

std::string autostartEntryText(const std::string& execPath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=vntrl\n"
      "Comment=Ventrel AI Agent Worker\n"
      "Exec={} --worker\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n"
      "Hidden=false\n",
      execPath);
}

core::Result<void> autostartEnable() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  const std::string path = autostartPath();
  if (auto ok = core::makeDirs(core::dirName(path), 0755); !ok) {
    return core::failWrap("create autostart directory", ok.error());
  }
  if (auto ok = core::writeFileAtomic(path, autostartEntryText(*exe), 0644); !ok) {
    return core::failWrap("write desktop entry", ok.error());
  }
  return {};
}

core::Result<void> autostartDisable() {
  const std::string path = autostartPath();
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return core::failWrap("remove desktop entry", core::errnoError("remove " + path, errno));
  }
  return {};
}

AutostartState autostartStatus() {
  std::string path = autostartPath();
  return {.enabled = core::pathExists(path), .path = path};
}

int runAutostartCommand(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  const std::string action = args.empty() ? "status" : args[0];
  if (action == "enable") {
    if (auto ok = autostartEnable(); !ok) {
      err << "✗ Failed to enable autostart: " << ok.error().message() << "\n" << std::flush;
      return 1;
    }
    out << "✓ Autostart enabled — vexa will start on login\n" << std::flush;
    return 0;
  }
  if (action == "disable") {
    if (auto ok = autostartDisable(); !ok) {
      err << "✗ Failed to disable autostart: " << ok.error().message() << "\n" << std::flush;
      return 1;
    }
    out << "✓ Autostart disabled\n" << std::flush;
    return 0;
  }
  if (action == "status") {
    AutostartState state = autostartStatus();
    if (state.enabled) {
      out << "✓ Autostart is enabled (" << state.path << ")\n";
    } else {
      out << "✗ Autostart is not configured\n"
          << "  Run 'vexa autostart enable' to start vexa on login\n";
    }
    out << std::flush;
    return 0;
  }
  err << "Usage: vexa autostart [enable|disable|status]\n" << std::flush;
  return 1;
}

}  // namespace vexa::setup
