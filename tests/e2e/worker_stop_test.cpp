// The worker binary stopped by SIGTERM, while a task runs and while idle, and asked to update.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_server.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::FakeOllama;
using testing::processesWithHome;
using testing::TempDir;
using testing::waitFor;

// The worker started against the fake servers, with a fake ollama command on PATH so that the
// engine is detected (or with extra settings in place of it); its output is collected as it
// comes.
class RunningWorker {
 public:
  RunningWorker(const FakeCoordinator& server, const FakeOllama& ollama, const TempDir& home)
      : RunningWorker(server, home, ollamaEnv(ollama, home)) {}
  RunningWorker(const FakeCoordinator& server, const TempDir& home,
                std::vector<std::pair<std::string, std::string>> env,
                std::vector<std::string> unset = {})
      : process_(command(server, home, std::move(env), std::move(unset))) {
    EXPECT_TRUE(process_.started()) << process_.startError();
  }

  static std::vector<std::pair<std::string, std::string>> ollamaEnv(const FakeOllama& ollama,
                                                                    const TempDir& home) {
    testing::writeScript(home.path() + "/bin/ollama",
                         "echo 'NAME ID SIZE'\necho 'qwen3.5:4b 1 1GB'\n");
    std::string port = ollama.url().substr(std::string("http://127.0.0.1:").size());
    port = port.substr(0, port.find('/'));
    return {{"OLLAMA_HOST", "127.0.0.1:" + port}, {"VT_PLANNER_SESSION_ENGINE", "ollama"}};
  }

  bool printed(std::string_view text) const { return process_.printed(text); }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }
  // Sends SIGTERM to the worker alone and waits for it; gives how long it took to end.
  std::chrono::milliseconds terminate(core::ProcessResult& result) {
    auto start = std::chrono::steady_clock::now();
    result = process_.signal(SIGTERM, 20s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  bool ok() const { return process_.started(); }

 private:
  static core::Command command(const FakeCoordinator& server, const TempDir& home,
                               std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> unset) {
    core::Command cmd{
        .program = VEXA_BINARY_PATH,
        .args = {"--worker", "--server", server.url(), "--api-key", "key-1"},
        .dir = home.path(),
        .env = {{"HOME", home.path()},
                {"PATH", home.path() + "/bin:" + core::envRaw("PATH").value_or("/usr/bin:/bin")},
                {"VT_GITEA_TOKEN", "gitea-token"}},
        .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.unset_env.insert(cmd.unset_env.end(), unset.begin(), unset.end());
    return cmd;
  }

  testing::RunningProcess process_;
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

// The entry point hands the worker the program's own updater: asked to update, a build without a
// signing key refuses the unsigned download, and fetches nothing.
TEST(WorkerUpdate, TheEntryPointHandsTheWorkerItsUpdater) {
  TempDir home;
  FakeCoordinator server;
  FakeOllama ollama;
  testing::FakeServer downloads;
  server.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":"9.9.9","download_url":")" +
      downloads.url() + R"(/vexa"})");
  RunningWorker worker(server, home, RunningWorker::ollamaEnv(ollama, home),
                       {"VT_UPDATE_PUBLIC_KEY"});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(waitFor([&] { return worker.printed("Auto-update failed: "); }, 60s))
      << worker.out() << worker.err();
  EXPECT_TRUE(core::contains(
      worker.err(), "Auto-update failed: verify update: no update signing key is configured"))
      << worker.err();
  EXPECT_TRUE(downloads.requests().empty());
  core::ProcessResult result;
  (void)worker.terminate(result);
  EXPECT_EQ(result.exit_code, 0);
}

const std::string kOpenCode =
    std::string(VEXA_SOURCE_DIR) + "/tests/opencode/node_modules/.bin/opencode";

// A worker that started its own OpenCode server for a planning task is stopped while the model
// is still thinking: the worker ends, and so does every process it started (OpenCode, its MCP
// bridges).
TEST(WorkerStop, SigtermLeavesNoOpenCodeRunning) {
  if (!core::pathExists(kOpenCode)) {
    GTEST_SKIP() << "OpenCode is not installed: run scripts/install-deps.sh";
  }
  TempDir home;
  TempDir project;
  project.file("README.md", "hello\n");
  // The model takes the task's prompt and holds it until the test ends.
  std::atomic<bool> asked{false}, released{false};
  testing::FakeServer model;
  model.On("POST", "/v1/chat/completions", [&](const testing::FakeRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("tools") && !body["tools"].empty()) {
      asked = true;
      (void)waitFor([&] { return released.load(); }, 60s);
    }
    return testing::FakeResponse{
        200,
        R"(data: {"id":"c1","object":"chat.completion.chunk","created":0,"model":"scripted",)"
        R"("choices":[{"index":0,"delta":{"role":"assistant","content":"A title"},)"
        R"("finish_reason":"stop"}]})"
        "\n\ndata: [DONE]\n\n",
        "text/event-stream"};
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{released};
  home.file(".config/opencode/opencode.json",
            nlohmann::json{{"provider",
                            {{"scripted",
                              {{"npm", "@ai-sdk/openai-compatible"},
                               {"options", {{"baseURL", model.url() + "/v1"}}},
                               {"models", {{"scripted", nlohmann::json::object()}}}}}}}}
                .dump());
  std::filesystem::create_directories(home.path() + "/bin");
  std::filesystem::create_symlink(kOpenCode, home.path() + "/bin/opencode");

  FakeCoordinator server;
  auto addTask = [&](int id) {
    server.addTask(
        nlohmann::json{{"id", id},
                       {"title", "Plan next"},
                       {"stage", "plan"},
                       {"project_id", "p1"},
                       {"project_path", project.path()},
                       {"description", "<!-- meta: {\"model\":\"scripted/scripted\"} -->"}}
            .dump());
  };
  addTask(12);
  RunningWorker worker(
      server, home,
      {{"VT_PLANNER_SESSION_ENGINE", "opencode"}, {"OPENCODE_DISABLE_MODELS_FETCH", "1"}},
      {"OPENCODE_BASE_URL", "OPENCODE_PORT", "OPENCODE_CONFIG"});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(waitFor([&] { return server.streamsOpen() == 1; }, 60s)) << worker.err();
  // A task that fails before the model is asked (OpenCode has 10 s to start, which a loaded
  // machine may miss on a cold start) is followed by another; the failures show if none gets
  // there.
  std::string failures;
  for (int id = 12; id < 15 && !asked.load(); ++id) {
    if (id > 12) addTask(id);
    server.sendEvent("task", R"({"action":"created"})");
    const std::string fail_path = "/api/task/" + std::to_string(id) + "/fail";
    ASSERT_TRUE(waitFor([&] { return asked.load() || server.count("POST", fail_path) > 0; }, 120s))
        << worker.out() << worker.err();
    for (const auto& r : server.requests("POST", fail_path)) failures += r.body + "\n";
  }
  ASSERT_TRUE(asked.load()) << failures << worker.err();
  ASSERT_GE(processesWithHome(home.path()).size(), 2u);  // the worker and its OpenCode

  core::ProcessResult result;
  (void)worker.terminate(result);
  EXPECT_EQ(result.exit_code, 0) << worker.out() << worker.err();
  EXPECT_TRUE(core::contains(worker.out(), "LocalCluster: all workers stopped.\n")) << worker.out();
  EXPECT_TRUE(waitFor([&] { return processesWithHome(home.path()).empty(); }))
      << "left running: " << processesWithHome(home.path()).size();
}

}  // namespace
}  // namespace vexa
