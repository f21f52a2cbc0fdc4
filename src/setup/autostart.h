// The login autostart entry: vexa.desktop in the desktop session's autostart directory under
// the configuration home, which starts the client in worker mode when the user logs in; and the
// `autostart` command that switches it on and off.
//   if (auto ok = autostartEnable(); !ok) report(ok.error());
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"

namespace vexa::setup {

// <configuration home>/autostart/vexa.desktop
[[nodiscard]] std::string autostartPath();

// The entry's text for this executable. The path goes into the Exec key as the session reads
// it back: in double quotes when it holds a reserved character (with """, "`", "$" and "\"
// escaped), "%" as "%%", and every backslash doubled once more for the string value; a path
// with a control character is refused ("executable path <quoted> holds a control character").
[[nodiscard]] core::Result<std::string> autostartEntryText(const std::string& execPath);

// Writes the entry for the running executable (mode 0644, replacing an earlier one). Errors:
// the executable path's own, "create autostart directory: ...", "write desktop entry: ...".
[[nodiscard]] core::Result<void> autostartEnable();
// Deletes the entry; an absent one is success. Error: "remove desktop entry: ...".
[[nodiscard]] core::Result<void> autostartDisable();

struct AutostartState {
  bool enabled = false;  // the entry exists
  std::string path;      // autostartPath()
};
[[nodiscard]] AutostartState autostartStatus();

// The `autostart` command with the arguments after it: enable, disable or status (the default).
// Gives the exit status.
int runAutostartCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vexa::setup
