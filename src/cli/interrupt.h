// One-shot commands and the interrupt key, and the shutdown of the long-running client.
// Interrupt and termination requests are blocked in every thread of the process, so by default
// they would do nothing while a command runs.
//   return runInterruptible([&](const core::Context& stop) { return runQueueCommand(args, stop);
//   });
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "core/context.h"

namespace vexa::cli {

// Runs command with a context that an interrupt or termination request cancels. The command
// gets half a second to notice and return (ending its child processes); a command still busy
// after that, in a server call for instance, ends with the process, exit status 130, and every
// child process group still registered is killed first.
int runInterruptible(const std::function<int(const core::Context& stop)>& command);

struct ShutdownWatcherOptions {
  // Writes the shutdown line; by default one write to standard output, without stdio (whose
  // lock another thread may hold while its write is stalled).
  std::function<void(std::string_view)> print;
  // Time the owner has after the signal to destroy the watcher before the process is ended.
  core::Duration grace = std::chrono::seconds(5);
  // Ends the process; by default core::exitKillingChildGroups.
  std::function<void(int status)> force_exit;
};

// The long-running client's reaction to the first shutdown signal: prints "\nShutting down..."
// and only then cancels root, so whatever waits on root (the tray loop) prints after it. When
// the watcher is not destroyed within the grace period, the process ends with status 0 after
// its child process groups were killed. Destroying the watcher stops it.
class ShutdownWatcher {
 public:
  ShutdownWatcher(core::Context root, core::Context signal, ShutdownWatcherOptions options = {});
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

 private:
  void run();

  core::Context root_;
  core::Context signal_;
  core::Context done_;
  ShutdownWatcherOptions options_;
  std::jthread thread_;
};

}  // namespace vexa::cli
