// Child processes, forked on one long-lived thread and exec'd. Each child leads a process group
// of its own, so cancelling it (or destroying its Process) ends everything it started; the group
// is registered (core/child_registry.h) so that a forced exit ends it too, and the child itself
// gets SIGKILL when this process dies, even of SIGKILL (its parent-death signal). Output is
// gathered combined (standard error into standard output, in order) or separately, and can be
// streamed line by line while the child runs. No wait is unbounded: once the child has exited, its
// output is drained for at most drain_timeout, so a descendant that left the group and holds the
// pipe open cannot stall us.
//   Command cmd{.program = "git", .args = {"status", "--short"}, .dir = worktree};
//   auto res = runProcess(ctx, cmd);
//   if (!res) return failWrap("git status", res.error());      // could not start
//   if (!res->ok()) return failWrap("git status", res->error());  // "exit status 1"
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/line_splitter.h"

namespace vexa::core {

struct Command {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> args;
  std::string dir;  // working directory; empty inherits ours
  // Variables set in the child on top of our environment (a later entry wins). A child started
  // inside a core::TaskProcesses scope also gets VT_TASK_RUN (core/reaper.h).
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;
  bool clear_env = false;                 // start from an empty environment instead of ours
  bool combine_output = true;             // standard error joins standard output
  std::optional<std::string> stdin_data;  // written to the child's input, then closed
  bool stdin_pipe = false;                // keep a pipe open for Process::WriteStdin
  // Called with each complete output line (without its line feed), on the reader thread; a
  // line longer than max_line is cut to max_line bytes. A callback must not block for long. One
  // that throws is not called again: the group is killed and the result carries the error.
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  bool keep_output = true;  // collect output in ProcessResult
  std::size_t max_line = std::size_t{1} << 20;
  // Bytes kept per stream; the rest is read and dropped (ProcessResult::output_truncated).
  std::size_t max_output = std::size_t{64} << 20;
  // How long output is still read after the child exited: descendants may hold the pipe.
  Duration drain_timeout = std::chrono::seconds(2);
  // False for a process that serves later tasks too (a shared server started from a task's
  // thread): it gets no VT_TASK_RUN, so the end of that task does not end it or its work.
  bool task_run_mark = true;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string output;   // standard output (with standard error when combined)
  std::string error_output;
  bool cancelled = false;         // the context ended and the group was killed
  bool output_truncated = false;  // a stream passed max_output
  bool lines_truncated = false;   // a line passed max_line
  // "output callback: <what>" when a line callback threw; empty message otherwise.
  Error callback_error;

  [[nodiscard]] bool ok() const { return exit_code == 0 && callback_error.message().empty(); }
  // The callback error, "exit status N" or "signal: killed"; empty message when ok().
  [[nodiscard]] Error error() const;
};

// Looks up a program on PATH (or checks a path with "/"); the error reads
// exec: "name": executable file not found in $PATH.
[[nodiscard]] Result<std::string> lookPath(std::string_view program);

class Process {
 public:
  // Starts the child; the error says why it could not start.
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(Command cmd);
  // Kills the process group if the child still runs, then reaps it. Does not wait for output.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const;
  // Waits for the child to exit and its output to drain (at most drain_timeout after the exit).
  // When ctx ends first the whole group is killed (SIGKILL) and the result says cancelled.
  // Whatever is left of the group when the leader exits is killed with it. Call once, and
  // not together with Terminate.
  ProcessResult Wait(const Context& ctx);
  // Ends a long-lived child: SIGTERM to the group, SIGKILL after grace if the leader still
  // runs, then as Wait. The result says cancelled.
  ProcessResult Terminate(Duration grace);
  // Sends sig to the whole process group.
  void SignalGroup(int sig);
  // Only with stdin_pipe. Blocks until written; false when the child closed its input.
  bool WriteStdin(std::string_view data);
  void CloseStdin();
  // True until the child has been reaped.
  [[nodiscard]] bool Running();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the command to its end. Fails only when it cannot start; look at the result's ok().
[[nodiscard]] Result<ProcessResult> runProcess(const Context& ctx, Command cmd);

}  // namespace vexa::core
