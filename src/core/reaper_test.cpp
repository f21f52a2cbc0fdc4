#include "core/reaper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using testing::processesWithHome;
using testing::processGone;
using testing::TempDir;
using testing::waitFor;

// Runs script with sh, HOME set to home, to its end.
void runScript(const std::string& script, const std::string& home) {
  auto res = runProcess(Context().WithTimeout(30s), Command{.program = "sh",
                                                            .args = {"-c", script},
                                                            .env = {{"HOME", home}},
                                                            .stdin_data = std::string()});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->ok()) << res->output;
}

// A script that starts job (sh, no single quotes) in a session of its own and ends once the job
// has touched $HOME/<flag>: by then it has left our process group, which is killed when the
// script ends.
std::string detach(const std::string& job, const std::string& flag) {
  return "setsid -f sh -c '" + job + "' </dev/null >/dev/null 2>&1; until [ -e \"$HOME/" + flag +
         "\" ]; do sleep 0.01; done";
}

// Jobs a task's child detaches outlive the child and its process group; the task's end still
// finds, kills and reaps every one of them.
TEST(TaskProcesses, EndsTheJobsATaskDetached) {
  testing::ScopedSubreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  struct Case {
    const char* name;
    std::string script;
    bool outlives_its_parent;  // still running when the child that started it has ended
  };
  const Case cases[] = {
      {"a new session", detach("touch \"$HOME/a\"; exec sleep 600", "a"), true},
      {"a double fork in a new session", detach("(sleep 600 &) & touch \"$HOME/a\"", "a"), true},
      {"two of them",
       detach("touch \"$HOME/a\"; exec sleep 600", "a") + "; " +
           detach("touch \"$HOME/b\"; exec sleep 601", "b"),
       true},
      {"a double fork", "(sleep 600 </dev/null >/dev/null 2>&1 &) &", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<int> jobs;
    {
      TaskProcesses task("reaper-test-" + std::to_string(++run));
      runScript(c.script, home.path());
      if (c.outlives_its_parent) {
        ASSERT_TRUE(waitFor([&] { return !processesWithHome(home.path()).empty(); }, 10s));
        jobs = processesWithHome(home.path());
      }
    }
    EXPECT_TRUE(processesWithHome(home.path()).empty());
    for (int pid : jobs) {
      // Killed and reaped: no zombie is left behind either.
      EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 10s)) << pid;
    }
  }
}

// The end of a task reaches only that task's processes: a job started outside it, and a child
// of the worker's that still runs (a server shared by tasks), are left alone.
TEST(TaskProcesses, SparesWhatIsNotTheTasks) {
  testing::ScopedSubreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  TempDir outside, shared, task_home;
  runScript(detach("touch \"$HOME/a\"; exec sleep 600", "a"), outside.path());
  ASSERT_TRUE(waitFor([&] { return processesWithHome(outside.path()).size() == 1; }, 10s));
  std::unique_ptr<Process> server;
  {
    TaskProcesses task("reaper-test-spares");
    auto started = Process::Start(
        Command{.program = "sleep", .args = {"600"}, .env = {{"HOME", shared.path()}}});
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    runScript(detach("touch \"$HOME/a\"; exec sleep 600", "a"), task_home.path());
    ASSERT_TRUE(waitFor([&] { return processesWithHome(task_home.path()).size() == 1; }, 10s));
  }
  EXPECT_TRUE(processesWithHome(task_home.path()).empty());
  EXPECT_TRUE(server->Running());
  server.reset();
  const std::vector<int> left = processesWithHome(outside.path());
  ASSERT_EQ(left.size(), 1u);
  ::kill(left[0], SIGKILL);
  EXPECT_TRUE(waitFor(
      [&] {
        reapAdoptedZombies();
        return processGone(left[0]);
      },
      10s));
}

TEST(TaskProcesses, MarksTheChildrenStartedOnItsThread) {
  auto mark = [](bool task_run_mark = true) {
    auto res = runProcess(Context().WithTimeout(30s),
                          Command{.program = "sh",
                                  .args = {"-c", "echo \"[$VT_TASK_RUN]\""},
                                  .task_run_mark = task_run_mark});
    return res ? trim(res->output) : std::string("error");
  };
  EXPECT_EQ(mark(), "[]");
  {
    TaskProcesses outer("outer");
    EXPECT_EQ(mark(), "[outer]");
    EXPECT_EQ(mark(/*task_run_mark=*/false), "[]") << "a server shared by tasks is no task's";
    {
      TaskProcesses inner("inner");
      EXPECT_EQ(mark(), "[inner]");
    }
    EXPECT_EQ(mark(), "[outer]");
  }
  EXPECT_EQ(mark(), "[]");
}

// The start time /proc gives a process, as the records hold it.
unsigned long long startOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto fields = split(stat.substr(stat.rfind(')') + 2), " ");
  return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

// The id of a process that has ended.
pid_t endedPid() {
  auto proc = Process::Start(Command{.program = "true"});
  if (!proc) return -1;
  const pid_t pid = (*proc)->pid();
  (void)(*proc)->Wait(Context());
  return pid;
}

void writeRecord(const std::string& dir, pid_t pgid, unsigned long long leader_start, pid_t owner,
                 unsigned long long owner_start) {
  ASSERT_TRUE(writeFileAtomic(joinPath(dir, std::to_string(pgid)),
                              fmt::format("{} {} {} {}\n", pgid, leader_start, owner, owner_start),
                              0600));
}

// A group recorded by a worker that is gone is killed with everything in it; a group whose
// owner still runs, or whose leader id another process has taken since, is left alone.
TEST(LeftoverChildGroups, KillsTheGroupsOfAGoneOwnerOnly) {
  const pid_t gone = endedPid();
  ASSERT_GT(gone, 0);
  const pid_t self = ::getpid();
  struct Case {
    const char* name;
    pid_t owner;
    unsigned long long owner_start;
    bool leader_matches;
    bool killed;
  };
  const Case cases[] = {
      {"owner gone", gone, 0, true, true},
      {"owner id taken by another process", self, startOf(self) + 1, true, true},
      {"owner still running", self, startOf(self), true, false},
      {"leader id taken by another process", gone, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir records, home;
    auto proc = Process::Start(Command{.program = "sh",
                                       .args = {"-c", "sleep 600 & touch \"$HOME/up\"; wait"},
                                       .env = {{"HOME", home.path()}}});
    ASSERT_TRUE(proc.has_value());
    ASSERT_TRUE(waitFor([&] { return pathExists(home.path() + "/up"); }, 10s));
    const pid_t leader = (*proc)->pid();
    writeRecord(records.path(), leader, startOf(leader) + (c.leader_matches ? 0 : 1), c.owner,
                c.owner_start);

    EXPECT_EQ(killLeftoverChildGroups(records.path()), c.killed ? 1u : 0u);
    EXPECT_EQ(pathExists(joinPath(records.path(), std::to_string(leader))),
              c.owner == self && !c.killed);
    if (c.killed) {
      EXPECT_EQ((*proc)->Wait(Context().WithTimeout(10s)).term_signal, SIGKILL);
      EXPECT_TRUE(waitFor([&] { return processesWithHome(home.path()).empty(); }, 10s));
    } else {
      EXPECT_TRUE((*proc)->Running());
      EXPECT_EQ(processesWithHome(home.path()).size(), 2u);
    }
  }
}

// A job that left the group of a gone worker is found by the task-run mark naming the worker.
TEST(LeftoverChildGroups, KillsTheMarkedJobsOfAGoneOwner) {
  const pid_t gone = endedPid();
  ASSERT_GT(gone, 0);
  TempDir records, theirs, ours;
  for (const auto& [home, mark] : {std::pair{theirs.path(), fmt::format("local-{}-3", gone)},
                                   std::pair{ours.path(), fmt::format("local-{}-3", ::getpid())}}) {
    auto res = runProcess(Context().WithTimeout(30s),
                          Command{.program = "sh",
                                  .args = {"-c", detach("touch \"$HOME/a\"; exec sleep 600", "a")},
                                  .env = {{"HOME", home}, {std::string(kTaskRunEnv), mark}}});
    ASSERT_TRUE(res.has_value() && res->ok());
  }
  ASSERT_EQ(processesWithHome(theirs.path()).size(), 1u);
  ASSERT_EQ(processesWithHome(ours.path()).size(), 1u);
  writeRecord(records.path(), gone, 1, gone, 0);

  EXPECT_EQ(killLeftoverChildGroups(records.path()), 1u);
  EXPECT_TRUE(waitFor([&] { return processesWithHome(theirs.path()).empty(); }, 10s));
  const auto spared = processesWithHome(ours.path());
  EXPECT_EQ(spared.size(), 1u);
  for (int pid : spared) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vexa::core
