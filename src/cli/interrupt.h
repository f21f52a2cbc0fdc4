// One-shot commands and the interrupt key. Interrupt and termination requests are blocked in
// every thread of the process, so by default they would do nothing while a command runs.
//   return runInterruptible([&](const core::Context& stop) { return runQueueCommand(args, stop);
//   });
#pragma once

#include <functional>

#include "core/context.h"

namespace vexa::cli {

// Runs command with a context that an interrupt or termination request cancels. The command
// gets half a second to notice and return (ending its child processes); a command still busy
// after that, in a server call for instance, ends with the process, exit status 130.
int runInterruptible(const std::function<int(const core::Context& stop)>& command);

}  // namespace vexa::cli
