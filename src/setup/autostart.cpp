#include "setup/autostart.h"

#include "core/files.h"
#include "setup/service.h"

namespace vexa::setup {

std::string autostartPath() { return core::joinPath(configHome(), "autostart/vexa.desktop"); }

AutostartState autostartStatus() {
  std::string path = autostartPath();
  return {.enabled = core::pathExists(path), .path = path};
}

}  // namespace vexa::setup
