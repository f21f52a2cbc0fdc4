// The service step of the first run: once the setup page has saved a login, a client started
// with worker mode off installs itself as the user service and leaves the work to it.
//   if (auto status = firstRunServiceInstall(flags.workerMode, serverURL, out, err)) return
//   *status;
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace vexa::cli {

// With worker mode off and no user service installed, installs the service for the running
// executable and serverURL and gives exit status 0; when that fails prints why and that the
// client goes on in the foreground, and gives nullopt. In every other case does nothing and
// gives nullopt. Blocks while the service manager runs.
[[nodiscard]] std::optional<int> firstRunServiceInstall(bool workerMode,
                                                        const std::string& serverURL,
                                                        std::ostream& out, std::ostream& err);

}  // namespace vexa::cli
