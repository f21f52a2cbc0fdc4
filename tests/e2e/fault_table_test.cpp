// Faults injected on loopback while the real worker carries a task from the dev server's queue to
// its report: the server going down at each step of the task path, answering 500, hanging, the
// event stream cut, the Gitea API failing, the push refused, the model's connection dying, the
// agent program or the browser killed, a full ~/.vntrl, the worker itself killed. Every row
// shows the same three things: the task's report reaches the server exactly once with the right
// outcome and reason, nothing the worker started is left running, and the worker goes on to take
// the next task.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/chromium.h"
#include "tests/support/fake_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FaultProxy;
using testing::reportPath;
using testing::RunningProcess;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kToken = "fault-token";

// A process seen under the worker, named by its PID and start time so a reused PID is not
// mistaken for it.
struct Seen {
  int pid = 0;
  unsigned long long start = 0;
  std::string name;
  auto operator<=>(const Seen&) const = default;
};

// The fields of /proc/<pid>/stat after the command name: state is [0], ppid [1], start [19].
std::vector<std::string> statFields(int pid) {
  auto stat = core::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  return core::split(core::trim(stat->substr(close + 1)), " ");
}

bool running(const Seen& p) {
  auto f = statFields(p.pid);
  return f.size() > 19 && f[0] != "Z" && std::stoull(f[19]) == p.start;
}

// Every live process below root, found through the parent links in /proc.
std::vector<Seen> descendants(int root) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = statFields(std::stoi(name));
    if (f.size() > 19 && f[0] != "Z") children.emplace(std::stoi(f[1]), std::stoi(name));
  }
  std::vector<Seen> out;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      auto f = statFields(it->second);
      if (f.size() <= 19) continue;
      auto comm = core::readFile("/proc/" + std::to_string(it->second) + "/comm");
      out.push_back({it->second, std::stoull(f[19]), comm ? core::trim(*comm) : ""});
      todo.push_back(it->second);
    }
  }
  return out;
}

// vexa-devserver on 127.0.0.1 with the test's data folder.
class Server {
 public:
  Server(const std::string& data, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data", data, "--token", kToken, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<RunningProcess>(
        core::Command{.program = VEXA_DEVSERVER_PATH, .args = std::move(args)});
    const std::string prefix = "vexa-devserver: listening on http://127.0.0.1:";
    if (!process_->waitPrinted(prefix, 30s)) return;
    std::string out = process_->out();
    port_ = std::stoi(out.substr(out.find(prefix) + prefix.size()));
  }
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string output() const { return process_->both(); }

  json get(const std::string& path) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(path, {{"X-API-Key", kToken}});
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  // The id of what a POST created, 0 when it failed.
  std::int64_t create(const std::string& path, const json& body) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Post(path, {{"X-API-Key", kToken}}, body.dump(), "application/json");
    if (!res || res->status != 200) return 0;
    json created = json::parse(res->body, nullptr, false);
    return created.is_object() ? created.value("id", std::int64_t{0}) : 0;
  }
  std::int64_t addTask(const std::string& title, const std::string& description = "") const {
    return create("/api/task/create-json", {{"title", title}, {"description", description}});
  }
  std::string status(std::int64_t id) const {
    json t = get("/api/task/" + std::to_string(id));
    return t.is_object() ? t.value("status", "") : "";
  }

 private:
  std::unique_ptr<RunningProcess> process_;
  int port_ = 0;
};

// The model of every task: its first answer in a conversation runs a shell command in the
// worktree that changes hello.txt, writes its PID to dir/started-<worktree> and waits for
// dir/go; its next answer ends the task. The shell is the task's own child process that must not
// outlive it.
class GatedModel {
 public:
  explicit GatedModel(const std::string& dir) : dir_(dir) {
    const std::string command = "echo changed >> hello.txt; echo $$ > '" + dir +
                                "'/started-$(basename \"$PWD\"); while [ ! -e '" + dir +
                                "/go' ]; do sleep 0.05; done";
    server_.On("GET", "/v1/models", [](const FakeRequest&) {
      return FakeResponse{200, R"({"data":[{"id":"gated"}]})"};
    });
    server_.On("POST", "/v1/chat/completions", [command](const FakeRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      bool ran = false;
      for (const auto& m : body.value("messages", json::array()))
        ran |= m.value("role", "") == "tool";
      json message = {{"role", "assistant"}, {"content", R"({"summary":"changed hello.txt"})"}};
      if (!ran) {
        json call = {
            {"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "bash"}, {"arguments", json{{"command", command}}.dump()}}}};
        message = {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}};
      }
      return FakeResponse{
          200, json{{"choices", json::array({{{"index", 0}, {"message", message}}})}}.dump()};
    });
  }
  int port() const { return server_.port(); }
  void open() const { (void)core::writeFileAtomic(dir_ + "/go", "", 0644); }
  bool started(std::int64_t id) const {
    return core::pathExists(dir_ + "/started-task-" + std::to_string(id));
  }
  int shellPID(std::int64_t id) const {
    auto text = core::readFile(dir_ + "/started-task-" + std::to_string(id));
    return text && !core::trim(*text).empty() ? std::stoi(core::trim(*text)) : 0;
  }

 private:
  std::string dir_;
  testing::FakeServer server_;
};

const std::string kOpenCode =
    std::string(VEXA_SOURCE_DIR) + "/tests/opencode/node_modules/.bin/opencode";

struct WorldOptions {
  std::vector<std::string> server_flags;
  bool full_disk = false;  // ~/.vntrl on a small filesystem of the worker's own
  // Code tasks on the real OpenCode, with the dev server's scripted model (behind model_proxy)
  // as its provider, instead of the served-model engine on the gated model.
  bool opencode = false;
  std::vector<std::string> worker_flags;
  std::vector<std::pair<std::string, std::string>> worker_env;  // on top of the row's own
};

// The task description that has OpenCode use the scripted model and create one file.
std::string openCodeDescription() {
  json meta = {{"model", "scripted/vexa-scripted"},
               {"scope_files", json::array({{{"path", "scripted/change.txt"}, {"kind", "new"}}})}};
  return "<!-- meta: " + meta.dump() + " -->";
}

// One row's world: the dev server behind a fault proxy (its API and its Gitea endpoint), the
// gated model behind another, and the worker whose configuration names the proxies.
class World {
 public:
  explicit World(WorldOptions options = {})
      : options_(std::move(options)),
        server(dir.path() + "/data", options_.server_flags),
        proxy(server.port()),
        model(dir.path()),
        model_proxy(options_.opencode ? server.port() : model.port()),
        home(dir.path() + "/data/home") {
    if (options_.opencode) {
      const json provider = {{"npm", "@ai-sdk/openai-compatible"},
                             {"options", {{"baseURL", model_proxy.url() + "/v1"}}},
                             {"models", {{"vexa-scripted", json::object()}}}};
      std::filesystem::create_directories(home + "/.config/opencode");
      (void)core::writeFileAtomic(home + "/.config/opencode/opencode.json",
                                  json{{"provider", {{"scripted", provider}}}}.dump(), 0644);
      std::filesystem::create_directories(home + "/bin");
      std::error_code ec;
      std::filesystem::create_symlink(kOpenCode, home + "/bin/opencode", ec);
    }
    const std::string config_path = home + "/.vntrl/config.json";
    json config = json::parse(core::readFile(config_path).value_or("{}"), nullptr, false);
    if (config.is_object()) {
      config["server"] = proxy.url();
      config["gitea_url"] = proxy.url();
      (void)core::writeFileAtomic(config_path, config.dump(2), 0600);
    }
  }
  ~World() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    if (worker) (void)worker->signal(SIGTERM, 20s);
    // What a failing row left running is ended here, by PID, so later rows start clean.
    for (const auto& p : everSeen()) {
      if (running(p)) ::kill(p.pid, SIGKILL);
    }
  }

  void startWorker() {
    core::Command cmd{
        .program = VEXA_BINARY_PATH,
        .args = {"--worker", "--no-update"},
        .dir = home,
        .env = {{"HOME", home},
                {"VT_CODER_SESSION_ENGINE", "llama.cpp"},
                {"VT_PLANNER_SESSION_ENGINE", "llama.cpp"},
                {"VT_REVIEWER_SESSION_ENGINE", "llama.cpp"},
                {"VT_LLAMA_CPP_BASE_URL", model_proxy.url() + "/v1"},
                {"VT_OUTBOX_RETRY_SECONDS", "2"}},
        .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VT_API_KEY", "VT_GITEA_TOKEN",
                      "VT_LLAMA_CPP_MODEL", "VT_LOCAL_LLM_BACKEND", "VT_LOCAL_LLM_BASE_URL",
                      "VT_LOCAL_LLM_MODEL", "VT_CODER_MODEL", "VT_PLANNER_MODEL",
                      "VT_REVIEWER_MODEL", "VT_CODER_INFERENCE_ENGINE",
                      "VT_PLANNER_INFERENCE_ENGINE", "VT_REVIEWER_INFERENCE_ENGINE",
                      "OPENCODE_BASE_URL", "OPENCODE_PORT", "OPENCODE_CONFIG"}};
    cmd.args.insert(cmd.args.end(), options_.worker_flags.begin(), options_.worker_flags.end());
    cmd.env.insert(cmd.env.end(), options_.worker_env.begin(), options_.worker_env.end());
    if (options_.opencode) {
      cmd.env.push_back({"VT_CODER_SESSION_ENGINE", "opencode"});  // a later entry wins
      cmd.env.push_back({"OPENCODE_DISABLE_MODELS_FETCH", "1"});
      cmd.env.push_back({"PATH", home + "/bin:" + core::envRaw("PATH").value_or("/usr/bin:/bin")});
    }
    if (options_.full_disk) {
      // A user and mount namespace of its own, where ~/.vntrl is a 1 MiB tmpfs holding a copy of
      // what the folder held; the worker is the same process (exec all the way).
      cmd.args.insert(cmd.args.begin(), VEXA_BINARY_PATH);
      cmd.args.insert(cmd.args.begin(),
                      {"-Urm", "sh", "-c",
                       "cp -a \"$HOME/.vntrl\" \"$HOME/.vntrl-copy\" && "
                       "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$HOME/.vntrl\" && "
                       "cp -a \"$HOME/.vntrl-copy/.\" \"$HOME/.vntrl/\" && exec \"$@\"",
                       "sh"});
      cmd.program = "unshare";
    }
    worker = std::make_unique<RunningProcess>(std::move(cmd));
    startSampler();
    // The first task is queued once the worker listens, so that its event, not the worker's
    // 10-s polling tick, brings it.
    if (first_task_ == 0) {
      EXPECT_TRUE(worker->waitPrinted("LocalCluster: SSE connected", 60s)) << why();
      first_task_ = addTask("Change the greeting");
      EXPECT_EQ(first_task_, 1);
    }
  }
  void startSampler() {
    sampler_ = std::jthread([this, pid = worker->pid()](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto now = descendants(pid);
        {
          std::lock_guard lock(mu_);
          seen_.insert(now.begin(), now.end());
        }
        std::this_thread::sleep_for(50ms);  // a sampling period, not a wait for an outcome
      }
    });
  }
  // Stops the worker (sig to it alone, then a bounded wait) and its descendant sampler.
  core::ProcessResult stopWorker(int sig) {
    auto result = worker->signal(sig, 20s);
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    return result;
  }
  std::int64_t addTask(const std::string& title) const {
    return server.addTask(title, options_.opencode ? openCodeDescription() : "");
  }
  std::vector<Seen> everSeen() const {
    std::lock_guard lock(mu_);
    return {seen_.begin(), seen_.end()};
  }
  std::vector<Seen> stillRunning() const {
    std::vector<Seen> left;
    for (const auto& p : everSeen()) {
      if (running(p)) left.push_back(p);
    }
    return left;
  }
  std::string why() const {
    std::string text = worker ? worker->both() : "";
    for (const auto& r : proxy.requests()) {
      text += "\n" + std::to_string(r.at.count()) + "ms " + r.method + " " + r.path +
              " fate=" + std::to_string(int(r.fate)) + " status=" + std::to_string(r.status);
    }
    return text;
  }

  TempDir dir;

 private:
  WorldOptions options_;

 public:
  Server server;
  FaultProxy proxy;
  GatedModel model;
  FaultProxy model_proxy;
  const std::string home;
  std::unique_ptr<RunningProcess> worker;
  std::int64_t faulted = 1;  // the task the fault hit

 private:
  std::int64_t first_task_ = 0;
  mutable std::mutex mu_;
  std::set<Seen> seen_;  // guarded by mu_
  std::jthread sampler_;
};

std::string leftText(const std::vector<Seen>& left) {
  std::string text;
  for (const auto& p : left) text += " " + std::to_string(p.pid) + "(" + p.name + ")";
  return text;
}

enum class Outcome { Complete, Fail };

struct Row {
  const char* name;
  Outcome want;
  const char* reason;  // in the failure's text, or in what the worker printed for a completion
  // Arms the fault, starts the worker (which queues the first task once it listens) and drives
  // the fault until the first task's report can go through.
  std::function<void(World&)> drive;
  WorldOptions options = {};
  // Takes the fault away once the first task is reported, so the next task can pass.
  std::function<void(World&)> heal = [](World&) {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The server goes down when the worker asks `method path`, and comes back once the worker has
// seen its event stream end.
void downAt(World& w, const std::string& method, const std::string& path, bool holdTask = false) {
  w.proxy.downAt(method, path);
  if (!holdTask) w.model.open();
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.proxy.isDown(); }, 90s)) << w.why();
  // The worker noticed: its event stream ended, or could not start.
  ASSERT_TRUE(waitFor(
      [&] {
        return w.worker->printed("LocalCluster: SSE disconnected") ||
               w.worker->printed("LocalCluster: SSE unavailable");
      },
      30s))
      << w.why();
  w.proxy.up();
  w.model.open();
}

// The first task's report takes the server down.
void downAtReport(World& w) {
  w.proxy.downAt("POST", reportPath(1));
  w.model.open();
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.proxy.isDown(); }, 90s)) << w.why();
}

// The report finds the server down; it stays down for a minute.
void reportAfterAMinute(World& w) {
  downAtReport(w);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(waitFor([&] { return w.proxy.delivered("POST", reportPath(1)) > 0; }, 60s));
  w.proxy.up();
}

// The report finds the server down; the worker is stopped and started again before it is back.
void reportAfterRestart(World& w) {
  downAtReport(w);
  if (::testing::Test::HasFatalFailure()) return;
  // Either the report waits in the outbox, or the worker gave up on it.
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string outbox = w.home + "/.vntrl/outbox";
        std::error_code ec;
        return (std::filesystem::exists(outbox, ec) && !std::filesystem::is_empty(outbox, ec)) ||
               w.worker->printed("failed to report");
      },
      30s))
      << w.why();
  w.stopWorker(SIGTERM);
  w.proxy.up();
  w.startWorker();
}

// Every step of the task path answers 500 a few times first; the report more often than one
// request's retries cover.
void answers500(World& w) {
  w.proxy.failNext("POST", "/api/dequeue", 2);
  w.proxy.failNext("GET", "/api/task/1", 2);
  w.proxy.failNext("POST", "/api/worker/register", 2);
  w.proxy.failNext("POST", reportPath(1), 5);
  w.model.open();
  w.startWorker();
}

void hangsAtReport(World& w) {
  w.proxy.holdNext("POST", reportPath(1));
  w.model.open();
  w.startWorker();
}

void streamCut(World& w) {
  w.proxy.cutAfter("GET", "/api/events", 2s);
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.proxy.seen("GET", "/api/events") >= 3; }, 60s)) << w.why();
  w.model.open();
}

void giteaFails(World& w) {
  w.proxy.failNext("POST", "/api/v1/repos/[^/]+/[^/]+/pulls", -1);
  w.model.open();
  w.startWorker();
}

std::string preReceiveHook(World& w) {
  return w.dir.path() + "/data/git/dev/demo.git/hooks/pre-receive";
}

void pushRefused(World& w) {
  testing::writeScript(preReceiveHook(w), "echo 'refused by policy' >&2\nexit 1\n");
  w.model.open();
  w.startWorker();
}

// The model's answer stops after its first bytes, as when its server is killed mid-answer.
void modelDies(World& w) {
  w.model_proxy.cutAfterBytes("POST", "/v1/chat/completions", 40);
  w.model.open();
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.model_proxy.seen("POST", "/v1/chat/completions") > 0; }, 60s))
      << w.why();
}

// The filler file in the worker's ~/.vntrl, as seen from outside its mount namespace.
std::string fillerPath(World& w) {
  return "/proc/" + std::to_string(w.worker->pid()) + "/root" + w.home + "/.vntrl/filler";
}

// ~/.vntrl fills up while the task runs (its change is made already): everything the worker
// writes there from then on fails, the task's commit, its state and its report's copy alike.
void diskFull(World& w) {
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.model.started(1); }, 60s)) << w.why();
  const std::string filler = fillerPath(w);
  {
    std::FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr) << filler;
    static const std::string kBlock(64 << 10, 'x');
    std::size_t total = 0;
    while (std::fwrite(kBlock.data(), 1, kBlock.size(), f) == kBlock.size() && total < (8u << 20)) {
      total += kBlock.size();
    }
    std::fclose(f);
    EXPECT_LT(total, 8u << 20) << "the filesystem did not fill up";
  }
  w.model.open();
}

// The worker is killed in the middle of the task: what it started dies with it, and a worker
// started again finishes the task the server gives back to the queue.
void workerKilled(World& w) {
  w.startWorker();
  ASSERT_TRUE(waitFor([&] { return w.model.started(1); }, 60s)) << w.why();
  // The task's shell runs; the sampler of the worker's descendants sees it within its period.
  ASSERT_TRUE(waitFor([&] { return !w.stillRunning().empty(); }, 10s)) << w.why();
  w.stopWorker(SIGKILL);
  EXPECT_TRUE(waitFor([&] { return w.stillRunning().empty(); }, 10s))
      << "left running after SIGKILL:" << leftText(w.stillRunning());
  w.model.open();
  w.startWorker();
}

// OpenCode is killed while the task's prompt waits on the model. OpenCode has 10 s to start,
// which a loaded machine may miss on a cold start: a task that fails before the model is asked
// is followed by another, up to three.
void openCodeKilled(World& w) {
  w.model_proxy.holdNext("POST", "/v1/chat/completions");
  w.startWorker();
  auto asked = [&] { return w.model_proxy.seen("POST", "/v1/chat/completions") > 0; };
  for (int tries = 1; tries < 3 && !asked(); ++tries) {
    ASSERT_TRUE(
        waitFor([&] { return asked() || w.proxy.seen("POST", reportPath(w.faulted)) > 0; }, 120s))
        << w.why();
    if (asked()) break;
    ASSERT_TRUE(waitFor([&] { return w.server.get("/api/workers") == json::array(); }, 30s));
    w.faulted = w.addTask("Change the greeting again");
  }
  ASSERT_TRUE(waitFor(asked, 120s)) << w.why();
  std::vector<Seen> agents;
  for (const auto& p : w.stillRunning()) {
    if (core::contains(p.name, "opencode")) agents.push_back(p);
  }
  ASSERT_FALSE(agents.empty()) << "no OpenCode process under the worker";
  for (const auto& p : agents) ::kill(p.pid, SIGKILL);
  w.model_proxy.clearRules();
}

const Row kRows[] = {
    {"ServerDownAtDequeue", Outcome::Complete, "",
     [](World& w) { downAt(w, "POST", "/api/dequeue"); }},
    {"ServerDownAtTaskFetch", Outcome::Complete, "",
     [](World& w) { downAt(w, "GET", "/api/task/1"); }},
    {"ServerDownAtRegistration", Outcome::Complete, "",
     [](World& w) { downAt(w, "POST", "/api/worker/register"); }},
    // The task's heartbeat every 2 s instead of 30 s, so that the fault comes soon.
    {"ServerDownAtHeartbeat",
     Outcome::Complete,
     "",
     [](World& w) { downAt(w, "POST", "/api/worker/[^/]+/heartbeat", /*holdTask=*/true); },
     {.worker_env = {{"VT_TASK_HEARTBEAT_SECONDS", "2"}}}},
    {"ServerDownAtReportBackAfterAMinute", Outcome::Complete, "", reportAfterAMinute},
    {"ServerDownAtReportBackAfterRestart", Outcome::Complete, "", reportAfterRestart},
    {"ServerAnswers500Then200", Outcome::Complete, "", answers500},
    {"ServerHangsUntilTheClientTimesOut", Outcome::Complete, "", hangsAtReport},
    {"EventStreamCutEveryTwoSeconds", Outcome::Complete, "", streamCut},
    {"GiteaAnswers500AtPullRequest", Outcome::Complete,
     "commitTaskGit: Gitea PR creation failed (HTTP 500)", giteaFails},
    {"RemoteRefusesThePush",
     Outcome::Fail,
     "refused by policy",
     pushRefused,
     {},
     [](World& w) { std::filesystem::remove(preReceiveHook(w)); }},
    {"ModelServerDiesMidAnswer", Outcome::Fail, "[llama.cpp] decode local LLM response", modelDies},
    {"VntrlFull",
     Outcome::Fail,
     "Out of diskspace",  // git's words for the index it cannot write
     diskFull,
     {.full_disk = true},
     [](World& w) { std::filesystem::remove(fillerPath(w)); }},
    {"WorkerKilledMidTaskAndStartedAgain",
     Outcome::Complete,
     "",
     workerKilled,
     {.server_flags = {"--requeue-after", "8s"}}},
    {"OpenCodeKilledMidPrompt",
     Outcome::Fail,
     "[opencode]",
     openCodeKilled,
     {.server_flags = {"--model=true"}, .opencode = true}},
};

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, ReportArrivesOnceNothingIsLeftAndTheNextTaskRuns) {
  const Row& row = GetParam();
  if (row.options.opencode && !core::pathExists(kOpenCode)) {
    GTEST_SKIP() << "OpenCode is not installed: run scripts/install-deps.sh";
  }
  World w(row.options);
  ASSERT_TRUE(w.server.up()) << w.server.output();
  row.drive(w);
  if (::testing::Test::HasFatalFailure()) return;

  // The report arrives, with the outcome and the reason the row names.
  ASSERT_TRUE(waitFor([&] { return w.proxy.delivered("POST", reportPath(w.faulted)) > 0; }, 90s))
      << w.why();
  const std::string kind = row.want == Outcome::Complete ? "complete" : "fail";
  EXPECT_EQ(w.proxy.delivered("POST", "/api/task/" + std::to_string(w.faulted) + "/" + kind), 1u)
      << w.why();
  EXPECT_EQ(w.server.status(w.faulted), row.want == Outcome::Complete ? "done" : "failed");
  if (*row.reason != 0) {
    std::string where = w.worker->both();
    for (const auto& r : w.proxy.requests()) {
      if (r.path == "/api/task/" + std::to_string(w.faulted) + "/fail") where += r.body;
    }
    EXPECT_TRUE(core::contains(where, row.reason)) << where;
  }
  // The task's shell ended with the task.
  if (int shell = w.model.shellPID(w.faulted); shell > 0) {
    const std::string stat = "/proc/" + std::to_string(shell) + "/stat";
    EXPECT_TRUE(waitFor([&] { return testing::procState(stat).value_or('Z') == 'Z'; }))
        << "the task's shell outlived its report";
  }

  // The worker takes the next task and reports it once.
  row.heal(w);
  w.model.open();
  // Queued once the worker is idle again; the event, the stream's catch-up poll on reconnecting
  // or the poll tick brings it the task.
  EXPECT_TRUE(waitFor([&] { return w.server.get("/api/workers") == json::array(); }, 30s))
      << w.why();
  const std::int64_t next = w.addTask("Change it again");
  ASSERT_GT(next, 1);
  EXPECT_TRUE(waitFor([&] { return w.proxy.delivered("POST", reportPath(next)) > 0; }, 180s))
      << w.why();
  EXPECT_EQ(w.proxy.delivered("POST", "/api/task/" + std::to_string(next) + "/complete"), 1u)
      << w.why();

  // Stopped, the worker leaves nothing running; no report came twice meanwhile.
  auto result = w.stopWorker(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << w.why();
  EXPECT_TRUE(waitFor([&] { return w.stillRunning().empty(); }, 10s))
      << "left running:" << leftText(w.stillRunning());
  EXPECT_TRUE(waitFor([&] { return testing::processesWithHome(w.home).empty(); }, 10s));
  EXPECT_EQ(w.proxy.delivered("POST", reportPath(w.faulted)), 1u) << w.why();
  EXPECT_EQ(w.proxy.delivered("POST", reportPath(next)), 1u) << w.why();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Chromium is killed while a browser task waits on its page: the task is reported failed once,
// and the worker goes on to its next task.
TEST(FaultTableBrowser, ChromiumKilledDuringABrowserTask) {
  if (!core::pathExists(testing::kChromiumPath)) GTEST_SKIP() << testing::chromiumMissing();
  auto chrome = testing::Chromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message();
  World w({.worker_flags = {"--hdc", (*chrome)->url()}});
  ASSERT_TRUE(w.server.up()) << w.server.output();
  const std::int64_t id = w.server.create(
      "/api/browser/tasks",
      {{"action", "wait_for"}, {"params", {{"selector", "#never"}, {"timeout", 120}}}});
  ASSERT_GT(id, 0);
  const std::string report = "/api/browser/tasks/" + std::to_string(id) + "/(complete|fail)";
  w.model.open();
  w.startWorker();
  ASSERT_TRUE(w.worker->waitPrinted("Browser task #" + std::to_string(id) + ": wait_for", 60s))
      << w.why();
  int browser = 0;
  for (const auto& p : descendants(::getpid())) {
    auto f = statFields(p.pid);
    if (core::startsWith(p.name, "chromium") && f.size() > 1 && std::stoi(f[1]) == ::getpid()) {
      browser = p.pid;
    }
  }
  ASSERT_GT(browser, 0) << "no chromium started by this test";
  ::kill(browser, SIGKILL);

  ASSERT_TRUE(waitFor([&] { return w.proxy.delivered("POST", report) > 0; }, 60s)) << w.why();
  EXPECT_EQ(w.proxy.delivered("POST", "/api/browser/tasks/" + std::to_string(id) + "/fail"), 1u)
      << w.why();
  // The failure names the browser's connection that went.
  for (const auto& r : w.proxy.requests()) {
    if (r.path == "/api/browser/tasks/" + std::to_string(id) + "/fail") {
      EXPECT_TRUE(core::contains(r.body, "Connection reset by peer") ||
                  core::contains(r.body, "End of file") || core::contains(r.body, "end of stream"))
          << r.body;
    }
  }
  // The worker takes its next task.
  const std::int64_t next = w.addTask("Change the greeting");
  EXPECT_TRUE(waitFor([&] { return w.proxy.delivered("POST", reportPath(next)) > 0; }, 90s))
      << w.why();
  EXPECT_EQ(w.proxy.delivered("POST", "/api/task/" + std::to_string(next) + "/complete"), 1u);

  auto result = w.stopWorker(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << w.why();
  EXPECT_TRUE(waitFor([&] { return w.stillRunning().empty(); }, 10s))
      << "left running:" << leftText(w.stillRunning());
  EXPECT_EQ(w.proxy.delivered("POST", report), 1u) << w.why();
}

}  // namespace
}  // namespace vexa
