/*
 * Turns the outcome of a service install into an answer for the caller: an exit status once the
 * service has the work, or nullopt when the caller has to go on itself.
 */
#include "cli/first_run.h"

#include <ostream>

#include "setup/service.h"

namespace vexa::cli {

std::optional<int> firstRunServiceInstall(bool workerMode, const std::string& serverURL,
                                          std::ostream& out, std::ostream& err) {
  // A worker in the foreground is what was asked for; an installed service already runs one.
  if (workerMode || setup::serviceIsInstalled()) return std::nullopt;
  out << "\nInstalling Ventrel as a background service...\n" << std::flush;
  auto exe = setup::executablePath();
  // A path that can't be found becomes the same kind of error as a failed install, so the one
  // branch below reports both.
  core::Result<void> ok = exe ? setup::serviceInstall(*exe, serverURL)
                              : core::Result<void>(std::unexpected(exe.error()));
  if (!ok) {
    err << "Service install failed: " << ok.error().message() << "\n"
        << "Continuing in foreground mode.\n"
        << std::flush;
    return std::nullopt;
  }
  out << "✓ Ventrel installed and running in the background.\n"
      << "  It will start automatically on login.\n"
      << std::flush;
  return 0;
}

}  // namespace vexa::cli
