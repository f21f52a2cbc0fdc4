// Ending what a task leaves running. A job that an agent detaches (a new session through
// setsid, a double fork) leaves its process group and its parent, so neither a group kill nor
// the parent's wait reaches it. The worker therefore becomes a child subreaper: such a job
// re-parents to the worker rather than to init and stays below it in the process tree. And
// every child started while a TaskProcesses scope is active on the thread carries
// VT_TASK_RUN=<id> in its environment, which its descendants inherit; when the scope ends, every
// process below this one that carries the mark is killed and reaped.
//   (void)core::becomeChildSubreaper();           // once, when the worker starts
//   {
//     core::TaskProcesses processes(fmt::format("{}-{}", ::getpid(), task.ID));
//     ... run the task: children started on this thread carry the mark ...
//   }  // here whatever the task left running is killed
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace vexa::core {

// The environment variable that names the task run a process belongs to.
inline constexpr std::string_view kTaskRunEnv = "VT_TASK_RUN";

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): orphaned descendants re-parent
// to it. Process-wide and inherited by nothing; call it once when the long-running worker
// starts. Error: "set child subreaper: <errno text>".
[[nodiscard]] Result<void> becomeChildSubreaper();

// The task run id of the scope active on the calling thread, "" when none. core/subprocess puts
// it into every child's environment as VT_TASK_RUN.
[[nodiscard]] std::string_view currentTaskRun();

// A task run on the calling thread: while it lives, children started on this thread carry its
// id; its destructor ends them (endAll). Scopes nest; the inner one is current until it ends.
// Not movable: it belongs to the thread that made it.
class TaskProcesses {
 public:
  // id: unique among this process's task runs (the process id and the task id, say).
  // timeout bounds how long endAll waits for killed processes to exit and be reaped.
  explicit TaskProcesses(std::string id, Duration timeout = std::chrono::seconds(10));
  ~TaskProcesses();
  TaskProcesses(const TaskProcesses&) = delete;
  TaskProcesses& operator=(const TaskProcesses&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }

  // Kills (SIGKILL) every process below this one whose environment holds VT_TASK_RUN=<id>,
  // again and again until a scan finds none, sparing the process groups of children that are
  // still registered (a shared server started from the task's thread belongs to the worker);
  // then reaps those that re-parented to this process. Blocks at most timeout. Gives the number
  // of processes killed.
  std::size_t endAll();

 private:
  std::string id_;
  Duration timeout_;
  std::string previous_;  // the scope this one hides on the thread
};

// Child group records on disk, for a worker killed with SIGKILL: its children die with it
// (their parent-death signal), but their own children do not. From recordChildGroupsIn(dir) on,
// every process group core/subprocess starts has a file dir/<group id> naming its leader's start
// time and this process (id and start time), removed when the group is reaped. The next worker
// calls killLeftoverChildGroups(dir) before it starts anything. Records are best effort: one
// that cannot be written is skipped. Process-wide; "" stops recording.
void recordChildGroupsIn(const std::string& dir);
// Called by core/subprocess with each group it starts and reaps.
void writeChildGroupRecord(pid_t pgid);
void removeChildGroupRecord(pid_t pgid);

// Kills (SIGKILL) what processes that no longer run left: each group recorded under dir whose
// owner is gone (a process of another start time under its id counts as gone), when the group
// still exists as recorded (its leader has the recorded start time, or it lost its leader; a
// leader id now used by another process means the group is gone); and every process started
// after such an owner whose VT_TASK_RUN mark names the owner's process id ("<...>-<pid>-<task
// id>", the id no process has now), so jobs that left the group are reached too. Records of gone
// owners and unreadable ones are removed; those of running owners are kept. Gives the number of
// groups and marked processes killed. Does not wait for them to exit.
std::size_t killLeftoverChildGroups(const std::string& dir);

// Reaps the zombies of orphans that re-parented to this process (a subreaper) and that it did
// not start itself: children of ours in another session, or in a process group other than ours
// and not led by themselves. Children that core/subprocess started are left to their owners.
// Never blocks. Gives the number reaped.
std::size_t reapAdoptedZombies();

}  // namespace vexa::core
