// Interrupt (SIGINT) and termination (SIGTERM) requests delivered to every listener. The
// process blocks both signals in all threads at start (blockShutdownSignals, before any thread
// is created); one watcher thread receives them and cancels every listening Context.
//   blockShutdownSignals();                // first thing in main
//   Context stop = shutdownSignalContext();  // cancelled by the next SIGINT or SIGTERM
//   stop.Wait();
#pragma once

#include "core/context.h"

namespace vexa::core {

// Exit status of a command ended by an interrupt.
inline constexpr int kInterruptedStatus = 130;

// Blocks SIGINT and SIGTERM for the calling thread and every thread it creates afterwards, and
// starts the watcher thread. Child processes get the default disposition back (subprocess.h).
void blockShutdownSignals();

// A context cancelled by the next SIGINT or SIGTERM that arrives after this call. Each call
// gives a listener of its own, so several parts of the program can react to one signal.
[[nodiscard]] Context shutdownSignalContext();

}  // namespace vexa::core
