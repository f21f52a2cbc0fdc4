#include "core/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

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
  Command cmd{.program = "sh", .args = {"-c", "sleep 300 & echo $! > " + pidfile + "; echo go; wait"}};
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

TEST(Process, InteractiveStdin) {
  auto proc = Process::Start(Command{.program = "cat", .stdin_pipe = true});
  ASSERT_TRUE(proc.has_value());
  EXPECT_TRUE((*proc)->WriteStdin("hello\n"));
  (*proc)->CloseStdin();
  auto res = (*proc)->Wait(Context());
  EXPECT_EQ(res.output, "hello\n");
}

}  // namespace
}  // namespace vexa::core
