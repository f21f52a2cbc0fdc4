// The worker as one of many: one-task and idle exits, JSON lines, metrics and health scraped
// while a task runs, and secrets kept out of what the worker prints and reports. The real vexa
// binary works against the dev server, run in this process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"
#include "tools/devserver/dev_server.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::RunningProcess;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kKey = "fleet-key-5f3a91";

// The dev server with its scripted model, and what the tests ask it over HTTP.
class Fleet {
 public:
  Fleet() : server_({.dataDir = dir_.path() + "/data", .token = kKey, .port = 0, .model = true}) {
    auto ok = server_.Start();
    start_error_ = ok ? "" : ok.error().message();
  }
  const std::string& startError() const { return start_error_; }
  devserver::DevServer& server() { return server_; }
  const std::string& dir() const { return dir_.path(); }

  json get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_.port());
    auto res = cli.Get(path, {{"X-API-Key", kKey}});
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  std::string status(std::int64_t id) {
    json t = get("/api/task/" + std::to_string(id));
    return t.is_object() ? t.value("status", "") : "";
  }
  // How many times the server handed out each task.
  std::map<std::int64_t, int> dequeues() {
    std::map<std::int64_t, int> n;
    for (const auto& a : get("/api/activity?limit=1000")) {
      if (a.value("action", "") == "dequeued") ++n[a.value("task_id", std::int64_t{0})];
    }
    return n;
  }

  // A home of its own for each worker process, with the dev server's configuration.
  std::string home(const std::string& name) {
    const std::string home = dir_.path() + "/" + name;
    auto config = core::readFile(server_.workerHome() + "/.vntrl/config.json");
    EXPECT_TRUE(config && core::makeDirs(home + "/.vntrl", 0700) &&
                core::writeFileAtomic(home + "/.vntrl/config.json", *config, 0600));
    return home;
  }

  // The worker with every role on the served-model engine at modelURL.
  RunningProcess worker(const std::string& home, const std::string& modelURL,
                        std::vector<std::string> flags) {
    core::Command cmd{.program = VEXA_BINARY_PATH, .dir = home};
    cmd.args = {"--worker", "--no-update"};
    cmd.args.insert(cmd.args.end(), flags.begin(), flags.end());
    cmd.env = {{"HOME", home}, {"VT_LLAMA_CPP_BASE_URL", modelURL}};
    cmd.unset_env = {"XDG_CONFIG_HOME",      "XDG_RUNTIME_DIR",       "VT_API_KEY",
                     "VT_GITEA_TOKEN",       "VT_LOG_FORMAT",         "VT_LLAMA_CPP_MODEL",
                     "VT_LOCAL_LLM_BACKEND", "VT_LOCAL_LLM_BASE_URL", "VT_LOCAL_LLM_MODEL"};
    for (std::string role : {"CODER", "PLANNER", "REVIEWER"}) {
      cmd.env.emplace_back("VT_" + role + "_SESSION_ENGINE", "llama.cpp");
      for (std::string var : {"_MODEL", "_INFERENCE_ENGINE"})
        cmd.unset_env.push_back("VT_" + role + var);
    }
    return RunningProcess(std::move(cmd));
  }

 private:
  TempDir dir_;
  devserver::DevServer server_;
  std::string start_error_;
};

// A chat model that answers from a script: the n-th answer of a conversation (n = the tool
// results it has been sent) runs script[n] through the shell tool, and the last entry, a JSON
// text, finishes the task.
class ScriptModel {
 public:
  explicit ScriptModel(std::vector<std::string> script) : script_(std::move(script)) {
    server_.On("GET", "/v1/models", [](const FakeRequest&) {
      return FakeResponse{200, R"({"data":[{"id":"m"}]})"};
    });
    server_.On("POST", "/v1/chat/completions", [this](const FakeRequest& r) {
      std::size_t step = 0;
      for (const auto& m : json::parse(r.body, nullptr, false).value("messages", json::array())) {
        if (m.value("role", "") == "tool") ++step;
      }
      step = std::min(step, script_.size() - 1);
      json message = {{"role", "assistant"}, {"content", script_[step]}};
      if (step + 1 < script_.size()) {
        json args = {{"command", script_[step]}};
        message["content"] = "";
        message["tool_calls"] = {{{"id", "c" + std::to_string(step)},
                                  {"type", "function"},
                                  {"function", {{"name", "bash"}, {"arguments", args.dump()}}}}};
      }
      return FakeResponse{200, json{{"choices", {{{"index", 0}, {"message", message}}}}}.dump()};
    });
  }
  std::string baseURL() const { return server_.url() + "/v1"; }

 private:
  std::vector<std::string> script_;
  testing::FakeServer server_;
};

// Waits for the worker to end by itself.
core::ProcessResult exitOf(RunningProcess& worker, std::chrono::seconds timeout) {
  return worker.signal(0, timeout);
}

TEST(WorkerFleet, TheAgentPrintsTheKeyAndTheServerAndTheTerminalGetTheMask) {
  Fleet fleet;
  ASSERT_EQ(fleet.startError(), "");
  // The agent's shell writes the key whole and across a line break; its answer quotes it.
  ScriptModel model(
      {"echo greeting >> hello.txt; echo 'key: fleet-key-5f3a91'; "
       "printf 'fleet-key-\\n5f3a91\\n'",
       R"({"summary":"changed hello.txt; the key is fleet-key-5f3a91"})"});
  const std::int64_t id = fleet.server().AddTask({.title = "Print the key"});
  RunningProcess worker = fleet.worker(fleet.home("w"), model.baseURL(), {"--once"});
  auto ended = exitOf(worker, 120s);
  ASSERT_EQ(ended.exit_code, 0) << worker.both();
  ASSERT_EQ(fleet.status(id), "done") << worker.both();

  const std::string result = fleet.get("/api/task/" + std::to_string(id)).value("result", "");
  EXPECT_TRUE(core::contains(result, "the key is xxxxx")) << result;
  EXPECT_FALSE(core::contains(result, kKey)) << result;
  // The tool's output lines were printed, masked, the split one too.
  EXPECT_TRUE(worker.printed("key: xxxxx")) << worker.both();
  EXPECT_TRUE(worker.printed("result: key: xxxxx\nxxxxx\n")) << worker.both();
  EXPECT_FALSE(core::contains(worker.both(), "fleet-key")) << worker.both();
  EXPECT_FALSE(core::contains(worker.both(), "5f3a91")) << worker.both();
}

TEST(WorkerFleet, OnceWorkersEachTakeOneTaskAndEveryTaskRunsOnce) {
  Fleet fleet;
  ASSERT_EQ(fleet.startError(), "");
  const std::string model = fleet.server().url() + "/v1";
  std::vector<std::int64_t> ids;
  for (const char* title : {"First", "Second", "Third"}) {
    ids.push_back(fleet.server().AddTask({.title = title}));
  }

  // One worker, JSON lines: one task, reported, exit 0; the others stay queued.
  RunningProcess one = fleet.worker(fleet.home("one"), model, {"--once", "--log-format", "json"});
  ASSERT_EQ(exitOf(one, 120s).exit_code, 0) << one.both();
  EXPECT_EQ(fleet.status(ids[0]), "done") << one.both();
  EXPECT_EQ(fleet.status(ids[1]), "queued");
  EXPECT_EQ(fleet.status(ids[2]), "queued");
  bool named_task = false;
  for (const std::string& stream : {one.out(), one.err()}) {
    for (const std::string& line : core::split(core::trim(stream), "\n")) {
      if (line.empty()) continue;
      json record = json::parse(line, nullptr, false);
      ASSERT_TRUE(record.is_object() && record.contains("time") && record.contains("level") &&
                  record.contains("msg"))
          << line;
      named_task = named_task || record.value("task", std::int64_t{0}) == ids[0];
    }
  }
  EXPECT_TRUE(named_task) << one.out();

  // Two at once for the two left: each task once.
  RunningProcess a = fleet.worker(fleet.home("a"), model, {"--once"});
  RunningProcess b = fleet.worker(fleet.home("b"), model, {"--once"});
  EXPECT_EQ(exitOf(a, 180s).exit_code, 0) << a.both();
  EXPECT_EQ(exitOf(b, 180s).exit_code, 0) << b.both();
  for (std::int64_t id : ids) EXPECT_EQ(fleet.status(id), "done") << id;
  EXPECT_EQ(fleet.dequeues(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST(WorkerFleet, AnIdleWorkerExitsAfterItsIdleTime) {
  Fleet fleet;
  ASSERT_EQ(fleet.startError(), "");
  RunningProcess worker =
      fleet.worker(fleet.home("w"), fleet.server().url() + "/v1", {"--exit-when-idle", "1s"});
  auto ended = exitOf(worker, 60s);
  EXPECT_EQ(ended.exit_code, 0) << worker.both();
  EXPECT_TRUE(worker.printed("LocalCluster: idle for 1s; exiting\n")) << worker.both();
}

// /metrics and /healthz of a worker whose task waits for a file: the counters move as the task
// starts and ends, and every scrape passes the strict reader.
TEST(WorkerFleet, MetricsMoveAsATaskRuns) {
  Fleet fleet;
  ASSERT_EQ(fleet.startError(), "");
  const std::string gate = fleet.dir() + "/go";
  ScriptModel model({"touch '" + fleet.dir() + "/started'; while [ ! -e '" + gate +
                         "' ]; do sleep 0.05; done; echo gated >> hello.txt",
                     R"({"summary":"gated change"})"});
  RunningProcess worker =
      fleet.worker(fleet.home("w"), model.baseURL(), {"--metrics-addr", "127.0.0.1:0"});
  ASSERT_TRUE(worker.waitPrinted("LocalCluster: SSE connected", 60s)) << worker.both();
  std::smatch m;
  const std::string out = worker.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("on port (\\d+)\n"))) << out;
  httplib::Client cli("127.0.0.1", std::stoi(m[1]));
  auto scrape = [&] {
    auto res = cli.Get("/metrics");
    EXPECT_TRUE(res && res->status == 200);
    auto samples = testing::parsePrometheusText(res ? res->body : "");
    EXPECT_TRUE(samples) << samples.error().message() << (res ? res->body : "");
    return samples ? *samples : std::map<std::string, double>{};
  };
  auto before = scrape();
  EXPECT_EQ(before["vexa_tasks_running"], 0);
  EXPECT_EQ(before["vexa_max_workers"], 1);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  const std::int64_t id = fleet.server().AddTask({.title = "Gated"});
  ASSERT_TRUE(waitFor([&] { return core::pathExists(fleet.dir() + "/started"); }, 60s))
      << worker.both();
  const std::string started = R"(vexa_tasks_started_total{engine="llama.cpp",stage="code"})";
  auto during = scrape();
  EXPECT_EQ(during[started], 1);
  EXPECT_EQ(during["vexa_tasks_running"], 1);

  ASSERT_TRUE(core::writeFileAtomic(gate, "", 0644));
  ASSERT_TRUE(waitFor([&] { return fleet.status(id) == "done"; }, 60s)) << worker.both();
  std::map<std::string, double> after;
  const std::string ended =
      R"(vexa_tasks_ended_total{engine="llama.cpp",stage="code",outcome="done"})";
  ASSERT_TRUE(waitFor([&] { return (after = scrape())[ended] == 1; }, 30s)) << worker.both();
  EXPECT_EQ(after["vexa_tasks_running"], 0);
  EXPECT_EQ(after[R"(vexa_task_duration_seconds_count{engine="llama.cpp",stage="code"})"], 1);
  EXPECT_EQ(worker.signal(SIGTERM, 20s).exit_code, 0) << worker.both();
}

}  // namespace
}  // namespace vexa
