// The tray loop of the build without a system tray: the long-running client's main thread
// waits here until an interrupt or termination signal arrives.
#pragma once

#include <iosfwd>

#include "core/context.h"

namespace vexa::api {
class Client;
}

namespace vexa::setup {

class Tray {
 public:
  explicit Tray(const api::Client* client) : client_(client) {}

  // Prints the headless notice, blocks until `stop` ends (by default the next SIGINT or
  // SIGTERM), prints "VT Client shutting down" and returns.
  void Run();
  void Run(const core::Context& stop, std::ostream& out);

 private:
  [[maybe_unused]] const api::Client* client_;  // used by builds with a tray icon
};

}  // namespace vexa::setup
