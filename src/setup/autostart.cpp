/*
 * Builds the desktop entry, writes or deletes it, and answers the command that switches it. The
 * file's existence is the whole state: status looks only at whether the path exists and never
 * reads the contents. Enabling goes in a fixed order, from executable path to entry text,
 * directory and file, so a refused path leaves the disk untouched.
 */
#include "setup/autostart.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "core/files.h"
#include "core/text.h"
#include "setup/service.h"

namespace vexa::setup {

std::string autostartPath() { return core::joinPath(configHome(), "autostart/vexa.desktop"); }

namespace {

// One argument of an Exec key. Quoting is needed for the reserved characters; inside quotes
// """, "`", "$" and "\" take a backslash; "%" starts a field code, so "%%" is a literal one.
// The key's value is a string, whose own escape level turns "\\" into "\": every backslash of
// the quoted argument is doubled again.
std::string execArgument(std::string_view s) {
  // "%" is not in this set because doubling it works without quotes. The characters that take a
  // backslash below are all in it, so an unquoted argument never contains one.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, since it would otherwise vanish from the command line.
  const bool quoted = s.empty() || s.find_first_of(kReserved) != std::string_view::npos;
  std::string arg = quoted ? "\"" : "";
  for (char c : s) {
    if (c == '%') {
      arg += "%%";
      continue;
    }
    if (quoted && std::string_view("\"`$\\").find(c) != std::string_view::npos) arg += '\\';
    arg += c;
  }
  if (quoted) arg += '"';
  // This must come last, so that it also doubles the backslashes added above. /opt/$X becomes
  // "/opt/\$X" and then "/opt/\\$X"; a single backslash in the path ends up as four.
  return core::replaceAll(arg, "\\", "\\\\");
}

}  // namespace

core::Result<std::string> autostartEntryText(const std::string& execPath) {
  // A line feed in the path would end the Exec line and let the rest be read as a key of its own.
  if (auto ok = refuseControlCharacters("executable path", execPath); !ok) {
    return std::unexpected(ok.error());
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=vntrl\n"
      "Comment=Ventrel AI Agent Worker\n"
      "Exec={} --worker\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n"
      "Hidden=false\n",
      execArgument(execPath));
}

core::Result<void> autostartEnable() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  auto entry = autostartEntryText(*exe);
  if (!entry) return core::failWrap("write desktop entry", entry.error());
  const std::string path = autostartPath();
  if (auto ok = core::makeDirs(core::dirName(path), 0755); !ok) {
    return core::failWrap("create autostart directory", ok.error());
  }
  if (auto ok = core::writeFileAtomic(path, *entry, 0644); !ok) {
    return core::failWrap("write desktop entry", ok.error());
  }
  return {};
}

core::Result<void> autostartDisable() {
  const std::string path = autostartPath();
  // ENOENT means the entry is already gone, so disabling twice succeeds.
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
  // Only the first argument counts; later ones are ignored.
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
  // Gives 0 whether or not the entry exists, so a script has to read the output to tell the two
  // apart.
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
