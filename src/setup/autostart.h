// The login autostart entry (vexa.desktop in the desktop session's autostart directory under
// the configuration home).
#pragma once

#include <string>

namespace vexa::setup {

// <configuration home>/autostart/vexa.desktop
[[nodiscard]] std::string autostartPath();

struct AutostartState {
  bool enabled = false;  // the entry exists
  std::string path;      // autostartPath()
};
[[nodiscard]] AutostartState autostartStatus();

}  // namespace vexa::setup
