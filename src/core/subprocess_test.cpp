#include "core/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/child_registry.h"
#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, OutputEnvironmentAndDirectory) {
  testing::TempDir dir;
  Command cmd{.program = "sh",
              .args = {"-c", "echo out; echo err >&2; echo \"$VEXA_X\"; pwd; exit 3"},
              .dir = dir.path(),
              .env = {{"VEXA_X", "set"}}};
  auto res = runProcess(Context(), cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(res->error().message(), "exit status 3");
  EXPECT_EQ(res->output, "out\nerr\nset\n" + dir.path() + "\n");

  cmd.combine_output = false;
  cmd.args = {"-c", "echo out; echo err >&2"};
  res = runProcess(Context(), cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->ok());
  EXPECT_EQ(res->output, "out\n");
  EXPECT_EQ(res->error_output, "err\n");
}

TEST(RunProcess, StdinLinesAndMissingProgram) {
  std::vector<std::string> lines;
  Command cmd{.program = "cat", .stdin_data = std::string("a\nb\r\nc")};
  cmd.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
  auto res = runProcess(Context(), cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));

  auto missing = runProcess(Context(), Command{.program = "vexa-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"vexa-no-such-program\": executable file not found in $PATH");
}

TEST(RunProcess, CancellationKillsTheWholeGroup) {
  testing::TempDir dir;
  std::string pidfile = joinPath(dir.path(), "grandchild.pid");
  Context ctx;
  std::atomic<bool> started{false};
  Command cmd{.program = "sh",
              .args = {"-c", "sleep 300 & echo $! > " + pidfile + "; echo go; wait"}};
  cmd.on_stdout_line = [&](std::string_view) { started = true; };
  std::jthread canceller([&] {
    testing::waitFor([&] { return started.load(); });
    ctx.Cancel();
  });
  auto res = runProcess(ctx, cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->cancelled);
  EXPECT_FALSE(res->ok());
  auto pid = std::stoi(readFile(pidfile).value());
  // The grandchild was in the group, so it is gone too (or a zombie about to be reaped by init).
  EXPECT_TRUE(testing::waitFor([&] {
    return ::kill(pid, 0) != 0 ||
           readFile("/proc/" + std::to_string(pid) + "/stat").value_or("").find(" Z ") !=
               std::string::npos;
  }));
}

// True once pid is gone or a zombie (its parent, init or a subreaper, reaps it on its own time).
bool processEnded(pid_t pid) {
  return ::kill(pid, 0) != 0 ||
         readFile("/proc/" + std::to_string(pid) + "/stat").value_or("").find(" Z ") !=
             std::string::npos;
}

pid_t readPid(const std::string& path) {
  auto text = readFile(path);
  return text && !text->empty() ? static_cast<pid_t>(std::stoi(*text)) : -1;
}

TEST(Process, WhatTheLeaderLeavesInItsGroupEndsWithIt) {
  // The leader exits at once; the member it leaves is killed while the leader is still
  // unreaped, so the group id cannot have passed to anyone else yet.
  testing::TempDir dir;
  std::string pidfile = joinPath(dir.path(), "member.pid");
  std::size_t groups_before = childGroupCount();
  auto proc = Process::Start(
      Command{.program = "sh", .args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > " + pidfile}});
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(childGroupCount(), groups_before + 1);
  auto res = (*proc)->Wait(Context());
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(childGroupCount(), groups_before);
  pid_t member = readPid(pidfile);
  ASSERT_GT(member, 0);
  EXPECT_TRUE(testing::waitFor([&] { return processEnded(member); }));
}

TEST(Process, ADescendantOutsideTheGroupHoldingThePipeDoesNotBlock) {
  // setsid puts the grandchild in a session of its own, out of reach of the group kill; it
  // keeps the output pipe open for as long as it lives.
  enum class End { Wait, Destroy, Cancel };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"wait", End::Wait}, {"destroy", End::Destroy}, {"cancel", End::Cancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string pidfile = joinPath(dir.path(), "detached.pid");
    Command cmd{
        .program = "sh",
        .args = {"-c", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 300' & echo started; " +
                           (c.end == End::Wait ? "exit 0" : "wait")}};
    cmd.drain_timeout = std::chrono::milliseconds(100);
    auto proc = Process::Start(cmd);
    ASSERT_TRUE(proc.has_value());
    ASSERT_TRUE(testing::waitFor([&] { return readPid(pidfile) > 0; }));
    pid_t detached = readPid(pidfile);

    std::atomic<bool> returned{false};
    ProcessResult res;
    std::jthread ender([&] {
      Context ctx;
      if (c.end == End::Cancel) ctx.Cancel();
      if (c.end == End::Destroy) {
        proc->reset();
      } else {
        res = (*proc)->Wait(ctx);
      }
      returned = true;
    });
    EXPECT_TRUE(testing::waitFor([&] { return returned.load(); }));
    if (c.end == End::Wait) {
      EXPECT_EQ(res.output, "started\n");
    }
    ::kill(detached, SIGKILL);
  }
}

TEST(Process, CapsLinesAndKeptOutput) {
  // A 10 MiB line in one piece, then a short one.
  Command cmd{.program = "sh",
              .args = {"-c", "head -c 10485760 /dev/zero | tr '\\0' a; echo; echo tail"}};
  cmd.max_line = 1000;
  cmd.max_output = 4096;
  std::vector<std::string> lines;
  cmd.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
  auto res = runProcess(Context(), cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1000, 'a'));
  EXPECT_EQ(lines[1], "tail");
  EXPECT_TRUE(res->lines_truncated);
  EXPECT_EQ(res->output, std::string(4096, 'a'));
  EXPECT_TRUE(res->output_truncated);
}

TEST(Process, ACallbackThatThrowsIsAnError) {
  // The child would run for minutes; the failed callback ends it.
  Command cmd{.program = "sh", .args = {"-c", "echo one; echo two; sleep 300"}};
  int calls = 0;
  cmd.on_stdout_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("no room for the line");
  };
  auto res = runProcess(Context(), cmd);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->error().message(), "output callback: no room for the line");
  EXPECT_EQ(res->term_signal, SIGKILL);
}

TEST(Process, TerminateGivesGraceThenKills) {
  struct Case {
    const char* name;
    std::string script;
    int want_signal;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 300", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ready{false};
    Command cmd{.program = "sh", .args = {"-c", c.script}};
    cmd.on_stdout_line = [&](std::string_view) { ready = true; };
    auto proc = Process::Start(cmd);
    ASSERT_TRUE(proc.has_value());
    ASSERT_TRUE(testing::waitFor([&] { return ready.load(); }));
    auto res = (*proc)->Terminate(std::chrono::milliseconds(200));
    EXPECT_TRUE(res.cancelled);
    EXPECT_EQ(res.term_signal, c.want_signal);
    EXPECT_FALSE((*proc)->Running());
  }
}

TEST(Process, AChildThatStopsReadingRaisesNoSigpipe) {
  // Test programs ignore SIGPIPE as vexa's main does; here it has its default action, which
  // would end this test program if a write raised it.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  auto fed = runProcess(Context(), Command{.program = "sh",
                                           .args = {"-c", "exec 0<&-; echo done"},
                                           .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(fed->output, "done\n");

  auto proc = Process::Start(Command{.program = "true", .stdin_pipe = true});
  ASSERT_TRUE(proc.has_value());
  (void)(*proc)->Wait(Context());
  EXPECT_FALSE((*proc)->WriteStdin(std::string(1 << 16, 'x')));

  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, InteractiveStdin) {
  auto proc = Process::Start(Command{.program = "cat", .stdin_pipe = true});
  ASSERT_TRUE(proc.has_value());
  EXPECT_TRUE((*proc)->WriteStdin("hello\n"));
  (*proc)->CloseStdin();
  auto res = (*proc)->Wait(Context());
  EXPECT_EQ(res.output, "hello\n");
}

// A child dies with the process that started it even when that process is killed with SIGKILL
// and cannot end it: here the intermediate process is killed, and its child must follow.
TEST(Process, AChildDiesWithItsParentKilledHard) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    auto proc = Process::Start(Command{.program = "sleep", .args = {"300"}});
    const pid_t pid = proc ? (*proc)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = -1;
  const ssize_t got = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::waitFor([&] {
    ::waitpid(child, nullptr, WNOHANG);  // ours to reap when this process is a subreaper
    return processEnded(child);
  })) << "the child of the killed process still runs";
  if (!processEnded(child)) ::kill(child, SIGKILL);
}

// The parent a child dies with is the process, not the thread that started it: a server
// started from a thread that has ended since keeps running.
TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> proc;
  std::thread([&] {
    auto started = Process::Start(Command{.program = "sleep", .args = {"300"}});
    if (started) proc = std::move(*started);
  }).join();
  ASSERT_NE(proc, nullptr);
  auto res = proc->Wait(Context().WithTimeout(300ms));
  EXPECT_TRUE(res.cancelled) << "the child ended with the thread, status " << res.exit_code;
}

// The first children of a process may be started from several threads at once: each start
// returns, whichever thread sets up the forking thread. Run in a forked copy, whose forking
// thread is not made yet.
TEST(Process, ThreadsStartingTheFirstChildrenAtOnceAllReturn) {
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
          auto res = runProcess(Context().WithTimeout(20s), Command{.program = "true"});
          if (res && res->exit_code == 0) ++ok;
        });
      }
    }
    ::_exit(ok.load() == 8 ? 0 : 1);
  }
  int status = 0;
  EXPECT_TRUE(testing::waitFor([&] { return ::waitpid(copy, &status, WNOHANG) == copy; }, 30s))
      << "a start hung";
  if (::waitpid(copy, &status, WNOHANG) == 0) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace vexa::core
