// The worker binary killed with SIGKILL in the middle of a task, then started again on the same
// home: nothing the dead worker started still runs once the new one is up, its task worktree is
// gone, and the new worker takes the next task.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::RunningProcess;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kToken = "restart-token";

// A chat model whose first answer in a conversation runs `command` through the shell tool and
// whose next one finishes.
class ShellModel {
 public:
  explicit ShellModel(std::string command) : command_(std::move(command)) {
    server_.On("GET", "/v1/models", [](const FakeRequest&) {
      return FakeResponse{200, R"({"data":[{"id":"m"}]})"};
    });
    server_.On("POST", "/v1/chat/completions", [this](const FakeRequest& r) {
      const bool ran = core::contains(r.body, R"("role":"tool")");
      json call{
          {"id", "call_1"},
          {"type", "function"},
          {"function", {{"name", "bash"}, {"arguments", json{{"command", command_}}.dump()}}}};
      json message =
          ran ? json{{"role", "assistant"}, {"content", R"({"summary":"done"})"}}
              : json{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}};
      return FakeResponse{
          200, json{{"choices", json::array({json{{"index", 0}, {"message", message}}})}}.dump()};
    });
  }
  std::string baseURL() const { return server_.url() + "/v1"; }

 private:
  std::string command_;
  FakeServer server_;
};

std::unique_ptr<RunningProcess> startWorker(const std::string& home, const std::string& modelURL) {
  return std::make_unique<RunningProcess>(core::Command{
      .program = VEXA_BINARY_PATH,
      .args = {"--worker", "--no-update"},
      .dir = home,
      .env = {{"HOME", home},
              {"VT_CODER_SESSION_ENGINE", "llama.cpp"},
              {"VT_PLANNER_SESSION_ENGINE", "llama.cpp"},
              {"VT_REVIEWER_SESSION_ENGINE", "llama.cpp"},
              {"VT_LLAMA_CPP_BASE_URL", modelURL}},
      .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VT_API_KEY", "VT_GITEA_TOKEN",
                    "VT_LLAMA_CPP_MODEL", "VT_LOCAL_LLM_BACKEND", "VT_LOCAL_LLM_BASE_URL",
                    "VT_LOCAL_LLM_MODEL", "VT_CODER_MODEL", "VT_PLANNER_MODEL", "VT_REVIEWER_MODEL",
                    "VT_CODER_INFERENCE_ENGINE", "VT_PLANNER_INFERENCE_ENGINE",
                    "VT_REVIEWER_INFERENCE_ENGINE"}});
}

// The pids a file holds, one a line.
std::vector<int> pidsIn(const std::string& path) {
  std::vector<int> out;
  for (const auto& line : core::split(core::readFile(path).value_or(""), "\n")) {
    if (!core::trim(line).empty()) out.push_back(std::stoi(core::trim(line)));
  }
  return out;
}

// Gone, or a zombie its new parent has still to reap.
bool ended(int pid) {
  auto state = testing::procState("/proc/" + std::to_string(pid) + "/stat");
  return !state || *state == 'Z';
}

TEST(WorkerRestart, AWorkerKilledMidTaskLeavesNothingRunningForTheNextOne) {
  TempDir dir;
  RunningProcess server(
      core::Command{.program = VEXA_DEVSERVER_PATH,
                    .args = {"--data", dir.path() + "/data", "--token", kToken, "--port", "0"}});
  ASSERT_TRUE(server.waitPrinted("vexa-devserver: worker home ", 30s)) << server.both();
  const std::string out = server.out();
  const std::string marker = "listening on http://127.0.0.1:";
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));
  const std::string home = dir.path() + "/data/home";
  const auto addTask = [&](const std::string& title) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Post("/api/task/create-json", {{"X-API-Key", kToken}},
                        json{{"title", title}}.dump(), "application/json");
    return res && res->status == 200 ? json::parse(res->body).value("id", std::int64_t{0}) : 0;
  };
  const auto status = [&](std::int64_t id) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/api/task/" + std::to_string(id), {{"X-API-Key", kToken}});
    return res && res->status == 200 ? json::parse(res->body).value("status", "") : "";
  };

  // The first run of the shell tool leaves a job in its group and one in a session of its own,
  // then holds the task until dir/go exists; later runs go straight on.
  const std::string pids = dir.path() + "/pids";
  ShellModel model("if [ ! -e '" + dir.path() + "/go' ]; then echo $$ >> '" + pids +
                   "'; sleep 600 & echo $! >> '" + pids + "'; setsid sh -c 'echo $$ >> \"" + pids +
                   "\"; exec sleep 600' & touch '" + dir.path() + "/go'; wait; fi; " +
                   "echo changed >> hello.txt");
  auto first = startWorker(home, model.baseURL());
  ASSERT_TRUE(first->waitPrinted("LocalCluster: polling for tasks", 60s)) << first->both();
  const std::int64_t held = addTask("Held when the worker dies");
  ASSERT_TRUE(waitFor([&] { return pidsIn(pids).size() == 3; }, 60s)) << first->both();
  const std::string worktree = home + "/.vntrl/workspace/task-" + std::to_string(held);
  ASSERT_TRUE(core::isDirectory(worktree));

  first->signal(SIGKILL, 10s);
  first.reset();
  auto second = startWorker(home, model.baseURL());
  ASSERT_TRUE(second->waitPrinted("LocalCluster: polling for tasks", 60s)) << second->both();
  EXPECT_TRUE(second->printed("LocalCluster: cleaned up after an earlier worker: "))
      << second->both();
  for (int pid : pidsIn(pids)) {
    EXPECT_TRUE(waitFor([&] { return ended(pid); }, 10s)) << "pid " << pid << " still runs";
  }
  EXPECT_FALSE(core::pathExists(worktree));

  const std::int64_t next = addTask("The next task");
  EXPECT_TRUE(waitFor([&] { return status(next) == "done"; }, 60s)) << second->both();
  for (int pid : pidsIn(pids)) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace vexa
