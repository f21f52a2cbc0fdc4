/*
 * Puts a time limit on reacting to a shutdown signal. In both forms a helper thread sleeps until
 * the signal or the owner's normal end, and after a signal it ends the process unless the owner
 * finishes in time.
 */
#include "cli/interrupt.h"

#include <thread>

#include "core/child_registry.h"
#include "core/console.h"
#include "core/signals.h"

namespace vexa::cli {

using namespace std::chrono_literals;

int runInterruptible(const std::function<int(const core::Context& stop)>& command) {
  core::Context stop = core::shutdownSignalContext();
  core::Context done;
  std::jthread guard([stop, done] {
    core::Context either = done.WithCancel();
    auto forward = stop.OnCancel([either] { either.Cancel(); });
    either.Wait();
    // SleepFor gives true only when the full time passed, so a command returning within 500 ms
    // ends the guard quietly.
    if (done.Done() || !done.SleepFor(500ms)) return;
    core::exitKillingChildGroups(core::kInterruptedStatus);
  });
  int status = command(stop);
  // The guard is joined on return and would otherwise wait for a signal that may not come.
  done.Cancel();
  return status;
}

ShutdownWatcher::ShutdownWatcher(core::Context root, core::Context signal,
                                 ShutdownWatcherOptions options)
    : root_(std::move(root)), signal_(std::move(signal)), options_(std::move(options)) {
  if (!options_.print) options_.print = core::printOut;
  if (!options_.force_exit)
    options_.force_exit = [](int status) { core::exitKillingChildGroups(status); };
  // Started last, because run() reads the defaults filled in above.
  thread_ = std::jthread([this] { run(); });
}

ShutdownWatcher::~ShutdownWatcher() {
  done_.Cancel();
  thread_.join();
}

void ShutdownWatcher::run() {
  core::Context either = done_.WithCancel();
  auto forward = signal_.OnCancel([either] { either.Cancel(); });
  either.Wait();
  // Decided by the signal alone: the owner may already be tearing the watcher down for some
  // other reason when the signal arrives, and the line is still due.
  if (!signal_.Done()) return;
  options_.print("\nShutting down...\n");
  root_.Cancel();
  if (done_.SleepFor(options_.grace)) options_.force_exit(0);
}

}  // namespace vexa::cli
