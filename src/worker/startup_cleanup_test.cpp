#include "worker/startup_cleanup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/fd.h"
#include "core/files.h"
#include "core/reaper.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa::worker {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A unix socket bound at path; listening or not (then it refuses every connection).
core::UniqueFd boundSocket(const std::string& path, bool listening) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

pid_t endedPid() {
  auto proc = core::Process::Start(core::Command{.program = "true"});
  if (!proc) return -1;
  const pid_t pid = (*proc)->pid();
  (void)(*proc)->Wait(core::Context());
  return pid;
}

unsigned long long startOf(pid_t pid) {
  auto stat = core::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto fields = core::split(stat.substr(stat.rfind(')') + 2), " ");
  return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

// What a worker killed in the middle of a task leaves in a home: a task worktree, a worktree
// whose repository is gone, a process group, a kernel socket nobody listens on. The next
// worker removes all of it, and keeps what is not a leftover: another directory, a live socket.
// While another worker of the home runs, its worktrees stay.
TEST(CleanUpAfterEarlierWorkers, RemovesWhatAKilledWorkerLeft) {
  testing::GitSandbox git;
  TempDir sockets;
  const std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
  const std::string repo = git.clone(remote, "project");
  const WorkerLeftoverPaths paths{.runDir = git.path("home/.vntrl/run"),
                                  .worktreeBase = git.path("home/.vntrl/workspace"),
                                  .socketDir = sockets.path()};
  const std::string task = paths.worktreeBase + "/task-7";
  git.run(repo, {"worktree", "add", "-b", "task-7", "--", task});
  const std::string orphan = paths.worktreeBase + "/task-8";
  ASSERT_TRUE(core::makeDirs(orphan, 0755));
  ASSERT_TRUE(
      core::writeFileAtomic(orphan + "/.git", "gitdir: /gone/.git/worktrees/task-8\n", 0644));
  const std::string other = paths.worktreeBase + "/notes";
  ASSERT_TRUE(core::makeDirs(other, 0755));
  const pid_t gone = endedPid();
  const std::string dead_socket = sockets.path() + fmt::format("/vexa-{}.sock", gone);
  const std::string live_socket = sockets.path() + fmt::format("/vexa-{}.sock", ::getpid());
  { auto closed = boundSocket(dead_socket, false); }
  auto live = boundSocket(live_socket, true);
  auto group = core::Process::Start(core::Command{.program = "sleep", .args = {"600"}});
  ASSERT_TRUE(group.has_value());
  ASSERT_TRUE(core::makeDirs(paths.runDir + "/children", 0700));
  const pid_t leader = (*group)->pid();
  ASSERT_TRUE(core::writeFileAtomic(paths.runDir + "/children/" + std::to_string(leader),
                                    fmt::format("{} {} {} 0\n", leader, startOf(leader), gone),
                                    0600));

  {
    // Another worker of this home holds the lock: its worktrees are not leftovers.
    ASSERT_TRUE(core::makeDirs(paths.runDir, 0700));
    core::UniqueFd other_worker(
        ::open((paths.runDir + "/worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(other_worker.get(), LOCK_SH), 0);
    auto cleaned = cleanUpAfterEarlierWorkers(core::Context(), paths);
    EXPECT_EQ(cleaned.processes, 1u);
    EXPECT_EQ(cleaned.sockets, 1u);
    EXPECT_EQ(cleaned.worktrees, 0u);
    EXPECT_TRUE(core::isDirectory(task));
  }
  auto cleaned = cleanUpAfterEarlierWorkers(core::Context(), paths);
  EXPECT_EQ(describe(cleaned),
            "cleaned up after an earlier worker: 0 process(es), 2 worktree(s), 0 socket(s)");
  EXPECT_FALSE(core::pathExists(task));
  EXPECT_FALSE(core::pathExists(orphan));
  EXPECT_TRUE(core::isDirectory(other));
  EXPECT_EQ(core::trim(git.run(repo, {"worktree", "list", "--porcelain"})).find("task-7"),
            std::string::npos);
  EXPECT_EQ((*group)->Wait(core::Context().WithTimeout(10s)).term_signal, SIGKILL);
  EXPECT_FALSE(core::pathExists(dead_socket));
  EXPECT_TRUE(core::pathExists(live_socket));

  // From here on the groups this process starts are recorded while they run.
  auto child = core::Process::Start(core::Command{.program = "sleep", .args = {"600"}});
  ASSERT_TRUE(child.has_value());
  const std::string record = paths.runDir + "/children/" + std::to_string((*child)->pid());
  EXPECT_EQ(core::readFile(record).value_or(""),
            fmt::format("{} {} {} {}\n", (*child)->pid(), startOf((*child)->pid()), ::getpid(),
                        startOf(::getpid())));
  child->reset();
  EXPECT_FALSE(core::pathExists(record));
  core::recordChildGroupsIn("");
}

}  // namespace
}  // namespace vexa::worker
