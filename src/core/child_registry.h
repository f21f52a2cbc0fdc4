// The process groups of the children this process started and has not reaped yet, so that an
// exit that skips the normal clean-up (a forced exit, a fatal signal) still ends them first:
// nothing we started outlives us. (After SIGKILL the children still die, of their parent-death
// signal, and what they started is left to the records of core/reaper.h.) core/subprocess
// registers every child it starts; other code only calls the exit helpers.
//   killChildGroupsOnFatalSignals();          // early in main
//   exitKillingChildGroups(130);              // instead of std::_Exit(130)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "core/error.h"

namespace vexa::core {

// Runs spawn, which starts one child leading a process group of its own and gives its pid, and
// registers that group before any forced exit can run. An error from spawn is passed on; when
// the table is full the new group is killed and reaped, and the error says so.
[[nodiscard]] Result<pid_t> spawnRegisteredGroup(const std::function<Result<pid_t>()>& spawn);

// Forgets the group. Call it after the group was killed or is known to be gone and before the
// leader is reaped, so that the id cannot name another process's group when a kill runs.
void unregisterChildGroup(pid_t pgid);

// True while the group is registered (its leader started through spawnRegisteredGroup and not
// yet forgotten). Async-signal-safe.
[[nodiscard]] bool isRegisteredChildGroup(pid_t pgid);

// Sends SIGKILL to every registered group. Async-signal-safe; does not wait for them to end.
void killChildGroups();

// Kills every registered group and ends the process with status at once: no static
// destructors, no flush of stdio buffers (which could block behind another thread). Children
// started concurrently are held back until the process is gone.
[[noreturn]] void exitKillingChildGroups(int status);

// For SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL: a handler
// that kills every registered group and then lets the signal take its former course. Signals
// that are ignored (as under nohup) stay ignored; blocked signals keep going to their watcher.
void killChildGroupsOnFatalSignals();

// The number of groups registered now.
[[nodiscard]] std::size_t childGroupCount();

}  // namespace vexa::core
