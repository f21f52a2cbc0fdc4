/*
 * Parks the calling thread between a startup notice and a shutdown message.
 */
#include "setup/tray.h"

#include <ostream>

#include "core/console.h"
#include "core/signals.h"

namespace vexa::setup {

void Tray::Run() { Run(core::shutdownSignalContext(), core::consoleOut()); }

void Tray::Run(const core::Context& stop, std::ostream& out) {
  // Flushed before the wait, or the notice could stay buffered until shutdown.
  out << "Running in headless mode (no system tray)\n"
      << "Press Ctrl+C to exit\n"
      << std::flush;
  stop.Wait();
  out << "VT Client shutting down\n" << std::flush;
}

}  // namespace vexa::setup
