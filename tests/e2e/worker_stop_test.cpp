// The worker binary stopped by SIGTERM, while a task runs and while idle.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>

#include "core/env.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::FakeOllama;
using testing::TempDir;
using testing::waitFor;

// The worker started against the fake servers, with a fake ollama command on PATH so that the
// engine is detected; its output is collected as it comes.
class RunningWorker {
 public:
  RunningWorker(const FakeCoordinator& server, const FakeOllama& ollama, const TempDir& home) {
    testing::writeScript(home.path() + "/bin/ollama",
                         "echo 'NAME ID SIZE'\necho 'qwen3.5:4b 1 1GB'\n");
    std::string port = ollama.url().substr(std::string("http://127.0.0.1:").size());
    port = port.substr(0, port.find('/'));
    core::Command cmd{
        .program = VEXA_BINARY_PATH,
        .args = {"--worker", "--server", server.url(), "--api-key", "key-1"},
        .dir = home.path(),
        .env = {{"HOME", home.path()},
                {"PATH", home.path() + "/bin:" + core::envRaw("PATH").value_or("/usr/bin:/bin")},
                {"OLLAMA_HOST", "127.0.0.1:" + port},
                {"VT_PLANNER_SESSION_ENGINE", "ollama"},
                {"VT_GITEA_TOKEN", "gitea-token"}},
        .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}};
    cmd.keep_output = false;
    cmd.on_stdout_line = [this](std::string_view line) { add(out_, line); };
    cmd.on_stderr_line = [this](std::string_view line) { add(err_, line); };
    cmd.combine_output = false;
    auto started = core::Process::Start(std::move(cmd));
    EXPECT_TRUE(started) << started.error().message();
    if (started) process_ = std::move(*started);
  }

  bool printed(std::string_view text) const {
    std::lock_guard lock(mu_);
    return core::contains(out_, text);
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Sends SIGTERM to the worker alone and waits for it; gives how long it took to end.
  std::chrono::milliseconds terminate(core::ProcessResult& result) {
    auto start = std::chrono::steady_clock::now();
    ::kill(process_->pid(), SIGTERM);
    result = process_->Wait(core::Context().WithTimeout(20s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  bool ok() const { return process_ != nullptr; }

 private:
  void add(std::string& to, std::string_view line) {
    std::lock_guard lock(mu_);
    to.append(line).append("\n");
  }
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::unique_ptr<core::Process> process_;
};

TEST(WorkerStop, SigtermWhileATaskRunsWaitsForItWithinTheBound) {
  TempDir home;
  FakeCoordinator server;
  FakeOllama ollama;
  ollama.script({"planning..."}, /*hold=*/true);
  server.addTask(
      R"({"id":11,"title":"Plan next","stage":"plan","project_id":"p1","project_path":")" +
      home.path() + R"("})");
  RunningWorker worker(server, ollama, home);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(waitFor([&] { return server.streamsOpen() == 1; }, 60s)) << worker.err();
  server.sendEvent("task", R"({"action":"created"})");
  ASSERT_TRUE(waitFor([&] { return ollama.streamsOpen() == 1; }, 30s))
      << worker.out() << worker.err();

  core::ProcessResult result;
  auto took = worker.terminate(result);
  EXPECT_LT(took, 5500ms);
  EXPECT_EQ(result.exit_code, 0);
  std::string out = worker.out();
  EXPECT_TRUE(core::contains(out, "\nShutting down...\n")) << out;
  EXPECT_TRUE(core::contains(out, "LocalCluster: shutting down...\n")) << out;
  EXPECT_TRUE(core::contains(out, "LocalCluster: waiting for 1 worker(s) to finish...\n")) << out;
  EXPECT_TRUE(core::contains(out, "LocalCluster: all workers stopped.\n")) << out;
  // The interrupted task was reported and its worker removed; the engine connection is closed.
  EXPECT_EQ(server.count("POST", "/api/task/11/fail"), 1u);
  EXPECT_TRUE(waitFor([&] { return ollama.streamsOpen() == 0; }));
}

TEST(WorkerStop, SigtermWhileIdleEndsAtOnce) {
  TempDir home;
  FakeCoordinator server;
  FakeOllama ollama;
  RunningWorker worker(server, ollama, home);
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(waitFor([&] { return server.streamsOpen() == 1; }, 60s)) << worker.err();
  ASSERT_TRUE(waitFor([&] { return worker.printed("LocalCluster: SSE connected"); }));

  core::ProcessResult result;
  auto took = worker.terminate(result);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(result.exit_code, 0);
  std::string out = worker.out();
  EXPECT_TRUE(
      core::contains(out, "LocalCluster: shutting down...\nLocalCluster: all workers stopped.\n"))
      << out;
  EXPECT_FALSE(core::contains(out, "waiting for")) << out;
}

}  // namespace
}  // namespace vexa
