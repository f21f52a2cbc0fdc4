// The real vexa binary against vexa-devserver: tasks travel from the queue through the worker
// (served-model engine) to pushed branches, pull request records and reports, and the worker
// copes with cancellation, concurrency, a server restart and SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/files.h"
#include "core/subprocess.h"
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

constexpr const char* kToken = "e2e-token";

std::string gitOut(const std::vector<std::string>& args) {
  auto res = core::runProcess(core::Context().WithTimeout(30s),
                              core::Command{.program = "git", .args = args});
  if (!res || !res->ok()) return "<git failed>";
  return core::trim(res->output);
}

// vexa-devserver on 127.0.0.1 with a data folder of the test's.
class DevServer {
 public:
  DevServer(const std::string& data, bool model, int port = 0,
            const std::vector<std::string>& extra = {})
      : process_(core::Command{
            .program = VEXA_DEVSERVER_PATH,
            .args = withExtra({"--data", data, "--token", kToken, "--port", std::to_string(port),
                               "--model=" + std::string(model ? "true" : "false")},
                              extra)}) {
    if (!process_.waitPrinted("vexa-devserver: listening on http://127.0.0.1:", 30s)) return;
    std::string out = process_.out();
    auto at = out.find("listening on http://127.0.0.1:");
    port_ = std::stoi(out.substr(at + std::string("listening on http://127.0.0.1:").size()));
    home_ = data + "/home";
    remote_ = data + "/git/dev/demo.git";
  }
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& home() const { return home_; }
  const std::string& remote() const { return remote_; }
  std::string output() const { return process_.both(); }
  bool waitPrinted(const std::string& text, std::chrono::milliseconds timeout) {
    return process_.waitPrinted(text, timeout);
  }
  // The rest of the first printed line that starts with prefix, or "".
  std::string printedAfter(const std::string& prefix) const {
    const std::string out = process_.out();
    auto at = out.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    return out.substr(at, out.find('\n', at) - at);
  }
  core::ProcessResult stop(int sig = SIGTERM) { return process_.signal(sig, 10s); }

  json get(const std::string& path) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(path, {{"X-API-Key", kToken}});
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  std::int64_t addTask(const json& task) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res =
        cli.Post("/api/task/create-json", {{"X-API-Key", kToken}}, task.dump(), "application/json");
    if (!res || res->status != 200) return 0;
    return json::parse(res->body).value("id", std::int64_t{0});
  }
  json task(std::int64_t id) const { return get("/api/task/" + std::to_string(id)); }
  std::string status(std::int64_t id) const {
    json t = task(id);
    return t.is_object() ? t.value("status", "") : "";
  }
  bool waitStatus(std::int64_t id, const std::string& want, std::chrono::milliseconds timeout) {
    return waitFor([&] { return status(id) == want; }, timeout);
  }

 private:
  static std::vector<std::string> withExtra(std::vector<std::string> args,
                                            const std::vector<std::string>& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  RunningProcess process_;
  int port_ = 0;
  std::string home_, remote_;
};

// The worker with the home the dev server prepared (its configuration names the server, its
// token and its Gitea endpoint) and every stage on the served-model engine at modelURL.
RunningProcess startWorker(const DevServer& server, const std::string& modelURL,
                           std::vector<std::string> extra = {},
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> args = {"--worker", "--no-update"};
  args.insert(args.end(), extra.begin(), extra.end());
  core::Command cmd{
      .program = VEXA_BINARY_PATH,
      .args = args,
      .dir = server.home(),
      .env = {{"HOME", server.home()},
              {"VT_CODER_SESSION_ENGINE", "llama.cpp"},
              {"VT_PLANNER_SESSION_ENGINE", "llama.cpp"},
              {"VT_REVIEWER_SESSION_ENGINE", "llama.cpp"},
              {"VT_LLAMA_CPP_BASE_URL", modelURL}},
      .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VT_API_KEY", "VT_GITEA_TOKEN",
                    "VT_LLAMA_CPP_MODEL", "VT_LOCAL_LLM_BACKEND", "VT_LOCAL_LLM_BASE_URL",
                    "VT_LOCAL_LLM_MODEL", "VT_CODER_MODEL", "VT_PLANNER_MODEL", "VT_REVIEWER_MODEL",
                    "VT_CODER_INFERENCE_ENGINE", "VT_PLANNER_INFERENCE_ENGINE",
                    "VT_REVIEWER_INFERENCE_ENGINE"}};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());  // a later entry wins
  return RunningProcess(std::move(cmd));
}

// A chat model of the test's own for the runs that must hold still: its first answer in a
// conversation runs `command` in the worktree through the shell tool; its next one finishes.
class HoldingModel {
 public:
  explicit HoldingModel(std::string command) : command_(std::move(command)) {
    server_.On("GET", "/v1/models", [](const FakeRequest&) {
      return FakeResponse{200, R"({"data":[{"id":"holding"}]})"};
    });
    server_.On("POST", "/v1/chat/completions", [this](const FakeRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      bool ran = false;
      for (const auto& m : body.value("messages", json::array())) {
        if (m.value("role", "") == "tool") ran = true;
      }
      json message;
      if (!ran) {
        json call{
            {"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "bash"}, {"arguments", json{{"command", command_}}.dump()}}}};
        message = {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}};
      } else {
        message = {{"role", "assistant"}, {"content", R"({"summary":"held, then changed"})"}};
      }
      json reply{{"choices", json::array({json{{"index", 0}, {"message", message}}})}};
      return FakeResponse{200, reply.dump()};
    });
  }
  std::string baseURL() const { return server_.url() + "/v1"; }

 private:
  std::string command_;
  FakeServer server_;
};

// A shell command that marks the task as started (a file named after its worktree in dir,
// holding the shell's PID), waits for dir/go, then changes hello.txt.
std::string gatedCommand(const std::string& dir) {
  return "echo $$ > '" + dir + "'/started-$(basename \"$PWD\"); while [ ! -e '" + dir +
         "/go' ]; do sleep 0.05; done; echo gated >> hello.txt";
}

bool processGone(const std::string& pidFile) {
  auto text = core::readFile(pidFile);
  if (!text) return false;
  pid_t pid = std::stoi(core::trim(*text));
  return ::kill(pid, 0) != 0;
}

TEST(DevServerWorker, CodeTaskFromTheOperatorCommandReachesAPushedBranchAndAPullRequest) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/true);
  ASSERT_TRUE(server.up()) << server.output();
  {
    // Without the token, or with another one, the server refuses.
    httplib::Client cli("127.0.0.1", server.port());
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"X-API-Key", "wrong"}}}) {
      auto res = cli.Get("/api/queue/depth", headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
    }
  }

  RunningProcess worker = startWorker(server, server.url() + "/v1");
  ASSERT_TRUE(worker.started()) << worker.startError();
  // `vexa run` queues the task and waits for its end.
  auto run =
      testing::runVexa({"run", "--server", server.url(), "--api-key", kToken, "Add a greeting"}, {},
                       std::nullopt, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << worker.both();
  EXPECT_TRUE(core::startsWith(run.out, "Task 1 created.\nWaiting for task to complete...\n"))
      << run.out;
  EXPECT_TRUE(core::contains(run.out, "Status: done\nResult:\n")) << run.out;

  json task = server.task(1);
  const std::string branch = task.value("git_branch", "");
  EXPECT_EQ(task.value("git_status", ""), "success");
  ASSERT_FALSE(branch.empty()) << task;
  EXPECT_TRUE(core::contains(task.value("result", ""), "Git branch: " + branch)) << task;
  // The branch is on the project's remote with the model's change on top of main.
  EXPECT_EQ(gitOut({"--git-dir=" + server.remote(), "show", branch + ":hello.txt"}),
            "Hello from the scripted model.\nChanged for: Add a greeting");
  EXPECT_EQ(gitOut({"--git-dir=" + server.remote(), "rev-list", "--count", "main.." + branch}),
            "1");
  // The pull request went to the Gitea-style endpoint, from the branch into main.
  json pulls = server.get("/api/v1/repos/dev/demo/pulls");
  // Listing pull requests needs the Gitea token, not the API key: none come back this way.
  EXPECT_TRUE(pulls.is_null());
  httplib::Client cli("127.0.0.1", server.port());
  auto listed =
      cli.Get("/api/v1/repos/dev/demo/pulls", {{"Authorization", std::string("token ") + kToken}});
  ASSERT_TRUE(listed && listed->status == 200);
  pulls = json::parse(listed->body);
  ASSERT_EQ(pulls.size(), 1u) << pulls;
  EXPECT_EQ(pulls[0]["head"]["ref"], branch);
  EXPECT_EQ(pulls[0]["base"]["ref"], "main");
  EXPECT_EQ(pulls[0]["title"], "task #1: Add a greeting");
  EXPECT_TRUE(worker.printed("commitTaskGit: created PR #1: ")) << worker.both();
  // The pull request's html_url opens without the token.
  const std::string html_url = pulls[0].value("html_url", "");
  ASSERT_TRUE(core::startsWith(html_url, server.url())) << html_url;
  auto page = cli.Get(html_url.substr(server.url().size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  // The operator commands read the activity log.
  auto logs = testing::runVexa({"logs", "--server", server.url(), "--api-key", kToken});
  EXPECT_TRUE(core::contains(logs.out, "pull request opened")) << logs.out << logs.err;
}

TEST(DevServerWorker, PlanAndReviewTasksReportTheirCompletion) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/true);
  ASSERT_TRUE(server.up()) << server.output();
  // A branch for the review to look at, pushed as a coder would have.
  const std::string clone = dir.path() + "/clone";
  ASSERT_NE(gitOut({"clone", "--quiet", "--", server.remote(), clone}), "<git failed>");
  ASSERT_TRUE(core::writeFileAtomic(clone + "/hello.txt", "Hello, reviewer.\n", 0644));
  ASSERT_NE(gitOut({"-C", clone, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit",
                    "--quiet", "-am", "greet"}),
            "<git failed>");
  ASSERT_NE(gitOut({"-C", clone, "push", "--quiet", "origin", "HEAD:refs/heads/task/9-greet"}),
            "<git failed>");

  const std::int64_t plan = server.addTask({{"title", "Plan the next step"}, {"stage", "plan"}});
  const std::int64_t review = server.addTask(
      {{"title", "Review the greeting"}, {"stage", "review"}, {"git_branch", "task/9-greet"}});
  ASSERT_GT(review, 0);
  RunningProcess worker = startWorker(server, server.url() + "/v1");
  ASSERT_TRUE(server.waitStatus(plan, "done", 90s)) << server.task(plan) << worker.both();
  ASSERT_TRUE(server.waitStatus(review, "done", 90s)) << server.task(review) << worker.both();

  // The planner's completion carries its action back to the server.
  EXPECT_TRUE(core::startsWith(server.task(plan).value("result", ""),
                               R"(ACTION:{"actions":[{"type":"no_action"}]})"))
      << server.task(plan);
  json reviewed = server.task(review);
  EXPECT_EQ(reviewed.value("verdict", ""), "approved") << reviewed;
  EXPECT_TRUE(core::startsWith(reviewed.value("result", ""), "ACTION:")) << reviewed;
}

TEST(DevServerWorker, TwoTasksRunAtOnceWithTwoWorkers) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/false);
  ASSERT_TRUE(server.up()) << server.output();
  HoldingModel model(gatedCommand(dir.path()));
  RunningProcess worker = startWorker(server, model.baseURL(), {"--max-workers", "2"});
  ASSERT_TRUE(worker.waitPrinted("LocalCluster: SSE connected", 60s)) << worker.both();

  const std::int64_t first = server.addTask({{"title", "First"}});
  ASSERT_TRUE(waitFor([&] { return core::pathExists(dir.path() + "/started-task-1"); }, 60s))
      << worker.both();
  const std::int64_t second = server.addTask({{"title", "Second"}});
  // Both shells run at the same time: the first one still waits for the gate.
  ASSERT_TRUE(waitFor([&] { return core::pathExists(dir.path() + "/started-task-2"); }, 60s))
      << worker.both();
  EXPECT_EQ(server.status(first), "running");
  EXPECT_EQ(server.get("/api/workers").size(), 2u) << server.get("/api/workers");

  ASSERT_TRUE(core::writeFileAtomic(dir.path() + "/go", "", 0644));
  for (std::int64_t id : {first, second}) {
    ASSERT_TRUE(server.waitStatus(id, "done", 60s)) << server.task(id) << worker.both();
    EXPECT_EQ(server.task(id).value("git_status", ""), "success");
  }
}

// A role whose engine is not here is named at start, with the tasks refused and the variable to
// set; such a task is then refused, and the log says so.
TEST(DevServerWorker, NamesAtStartTheRoleItWillRefuseAndRefusesItsTask) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/true);
  ASSERT_TRUE(server.up()) << server.output();
  RunningProcess worker =
      startWorker(server, server.url() + "/v1", {}, {{"VT_PLANNER_SESSION_ENGINE", "acme"}});
  ASSERT_TRUE(worker.waitPrinted("LocalCluster: planner engine acme is not detected here", 60s))
      << worker.both();
  EXPECT_TRUE(
      worker.printed("): plan tasks will be refused; set VT_PLANNER_SESSION_ENGINE to change it\n"))
      << worker.both();
  EXPECT_FALSE(worker.printed("coder engine")) << worker.both();
  EXPECT_FALSE(worker.printed("reviewer engine")) << worker.both();

  const std::int64_t id = server.addTask({{"title", "Plan it"}, {"stage", "plan"}});
  ASSERT_TRUE(server.waitStatus(id, "failed", 60s)) << server.task(id) << worker.both();
  EXPECT_TRUE(worker.waitPrinted("LocalCluster: refused task " + std::to_string(id) +
                                     ": configured engine acme is unavailable (set "
                                     "VT_PLANNER_SESSION_ENGINE)\n",
                                 10s))
      << worker.both();
  EXPECT_FALSE(worker.printed("skipping")) << worker.both();
}

// A second server on a port already served is refused with a non-zero exit; the first keeps it.
TEST(DevServerWorker, ASecondServerOnAPortInUseIsRefused) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/false);
  ASSERT_TRUE(server.up()) << server.output();
  auto second =
      core::runProcess(core::Context().WithTimeout(60s),
                       core::Command{.program = VEXA_DEVSERVER_PATH,
                                     .args = {"--data", dir.path() + "/other", "--token", "other",
                                              "--port", std::to_string(server.port())}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->exit_code, 1) << second->output;
  EXPECT_TRUE(core::startsWith(second->output,
                               "vexa-devserver: port " + std::to_string(server.port()) + " in use"))
      << second->output;
  EXPECT_TRUE(server.get("/api/queue/depth").is_object());
}

TEST(DevServerWorker, CancellationFromTheServerStopsTheTaskAndReportsNothing) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/false);
  ASSERT_TRUE(server.up()) << server.output();
  HoldingModel model(gatedCommand(dir.path()));
  // The task's heartbeat, which brings the server's cancellation, every second instead of 30 s.
  RunningProcess worker =
      startWorker(server, model.baseURL(), {}, {{"VT_TASK_HEARTBEAT_SECONDS", "1"}});
  const std::int64_t id = server.addTask({{"title", "Wait for ever"}});
  ASSERT_TRUE(waitFor([&] { return core::pathExists(dir.path() + "/started-task-1"); }, 60s))
      << worker.both();

  auto cancel = testing::runVexa(
      {"cancel", "--server", server.url(), "--api-key", kToken, std::to_string(id)});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  // The worker hears of it with its next task heartbeat.
  ASSERT_TRUE(worker.waitPrinted("task 1 cancelled by server", 60s)) << worker.both();
  EXPECT_TRUE(waitFor([&] { return processGone(dir.path() + "/started-task-1"); }))
      << "the task's shell still runs";
  EXPECT_TRUE(waitFor([&] { return server.get("/api/workers").empty(); }));
  EXPECT_EQ(server.status(id), "rejected") << server.task(id);
}

TEST(DevServerWorker, AReportSurvivesAServerRestartWithinTheRetryWindow) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  auto server = std::make_unique<DevServer>(data, /*model=*/false);
  ASSERT_TRUE(server->up()) << server->output();
  const int port = server->port();
  HoldingModel model(gatedCommand(dir.path()));
  RunningProcess worker = startWorker(*server, model.baseURL());
  const std::int64_t id = server->addTask({{"title", "Outlive the server"}});
  ASSERT_TRUE(waitFor([&] { return core::pathExists(dir.path() + "/started-task-1"); }, 60s))
      << worker.both();

  // The server goes away without warning; the task finishes while it is away.
  server->stop(SIGKILL);
  server.reset();
  ASSERT_TRUE(core::writeFileAtomic(dir.path() + "/go", "", 0644));
  ASSERT_TRUE(worker.waitPrinted("retryHTTP: attempt 1 for POST /api/task/1/complete", 60s))
      << worker.both();
  server = std::make_unique<DevServer>(data, /*model=*/false, port);
  ASSERT_TRUE(server->up()) << server->output();

  ASSERT_TRUE(server->waitStatus(id, "done", 30s)) << server->task(id) << worker.both();
  json task = server->task(id);
  EXPECT_EQ(task.value("git_status", ""), "success");
  const std::string branch = task.value("git_branch", "");
  EXPECT_EQ(gitOut({"--git-dir=" + server->remote(), "show", branch + ":hello.txt"}),
            "Hello.\ngated");
  EXPECT_FALSE(worker.printed("failed to report completion")) << worker.both();
}

TEST(DevServerWorker, SigtermDuringATaskReportsItFailedAndEndsInTime) {
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/false);
  ASSERT_TRUE(server.up()) << server.output();
  HoldingModel model(gatedCommand(dir.path()));
  RunningProcess worker = startWorker(server, model.baseURL());
  const std::int64_t id = server.addTask({{"title", "Interrupted"}});
  ASSERT_TRUE(waitFor([&] { return core::pathExists(dir.path() + "/started-task-1"); }, 60s))
      << worker.both();

  auto start = std::chrono::steady_clock::now();
  core::ProcessResult result = worker.signal(SIGTERM, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
  EXPECT_EQ(result.exit_code, 0) << worker.both();
  EXPECT_TRUE(worker.printed("LocalCluster: waiting for 1 worker(s) to finish..."))
      << worker.both();
  EXPECT_EQ(server.status(id), "failed") << server.task(id);
  EXPECT_TRUE(processGone(dir.path() + "/started-task-1"))
      << "the task's shell outlived the worker";
}

const std::string kOpenCode =
    std::string(VEXA_SOURCE_DIR) + "/tests/opencode/node_modules/.bin/opencode";

// A code task on the real OpenCode, which the worker starts itself, with the dev server's
// scripted model as its provider, set up as the README's "Try it with OpenCode" does: the dev
// server prepares the worker home and prints the worker's environment, `vexa run` names the
// file the task creates. The agent creates it through the coder kernel's tools and submits,
// and the change reaches the remote with a done report.
TEST(DevServerWorker, CodeTaskOnOpenCodeReachesAPushedBranch) {
  if (!core::pathExists(kOpenCode)) {
    GTEST_SKIP() << "OpenCode is not installed: run scripts/install-deps.sh";
  }
  TempDir dir;
  DevServer server(dir.path() + "/data", /*model=*/false, 0, {"--opencode"});
  ASSERT_TRUE(server.up()) << server.output();
  const std::string home = server.home();
  // The worker's line comes once the home is ready.
  ASSERT_TRUE(server.waitPrinted(" vexa --worker --no-update\n", 30s)) << server.output();
  ASSERT_TRUE(core::pathExists(home + "/.config/opencode/opencode.json")) << server.output();
  // The worker's environment as the dev server printed it, up to the command.
  const std::string line = server.printedAfter("vexa-devserver: start an OpenCode worker with: ");
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& word : core::split(line, " ")) {
    auto eq = word.find('=');
    if (eq == std::string::npos) break;
    env.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  ASSERT_EQ(env.size(), 4u) << server.output();
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"HOME", home}));
  // OpenCode is on the search path, as an installed one would be.
  std::filesystem::create_directories(dir.path() + "/bin");
  std::filesystem::create_symlink(kOpenCode, dir.path() + "/bin/opencode");
  env.emplace_back("PATH", dir.path() + "/bin:" + core::envRaw("PATH").value_or("/usr/bin:/bin"));
  RunningProcess worker(core::Command{
      .program = VEXA_BINARY_PATH,
      .args = {"--worker", "--no-update"},
      .dir = home,
      .env = env,
      .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VT_API_KEY", "VT_GITEA_TOKEN",
                    "OPENCODE_BASE_URL", "OPENCODE_PORT", "OPENCODE_CONFIG", "VT_CODER_MODEL"}});
  ASSERT_TRUE(worker.started()) << worker.startError();

  auto run = testing::runVexa({"run", "Add a greeting", "--scope", "new:scripted/change.txt"},
                              {{"HOME", home}, {"VT_API_KEY", ""}}, std::nullopt, 240s);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << worker.both();
  EXPECT_TRUE(core::contains(run.out, "Status: done\nResult:\n")) << run.out;
  json task = server.task(1);
  const std::string branch = task.value("git_branch", "");
  ASSERT_FALSE(branch.empty()) << task;
  EXPECT_EQ(gitOut({"--git-dir=" + server.remote(), "rev-list", "--count", "main.." + branch}), "1")
      << task;
  // The prompt OpenCode sends opens with the engine's instructions, which the script quotes.
  EXPECT_TRUE(core::startsWith(
      gitOut({"--git-dir=" + server.remote(), "show", branch + ":scripted/change.txt"}),
      "Hello from the scripted model.\nChanged for: "))
      << gitOut({"--git-dir=" + server.remote(), "show", "--stat", branch}) << worker.both();
  EXPECT_EQ(task.value("git_status", ""), "success") << task;
}

}  // namespace
}  // namespace vexa
