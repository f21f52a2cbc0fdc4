#include "core/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vexa::core
