// The worker's own costs: the time from a "created" event on the stream to the dequeue request
// (the 10 s poll tick it replaces is the alternative), the worker's work per task from dequeue
// to CompleteTask with an engine that answers at once (git left out, then git measured on its
// own), and the idle binary's resident memory and CPU over 60 s with the event stream connected.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "api/client.h"
#include "core/console.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "git/worktree.h"
#include "worker/cluster.h"

namespace {

using namespace std::chrono_literals;
using namespace vexa;

// A coordination server cut down to what the measurements need: an event stream the benchmark
// writes to, a dequeue that hands out queued tasks, and counters the benchmark waits on.
class MiniServer {
 public:
  MiniServer() {
    auto ok = [](const httplib::Request&, httplib::Response& w) {
      w.set_content("{}", "application/json");
    };
    server_.Post("/api/client/heartbeat", ok);
    server_.Post("/api/worker/register", ok);
    server_.Delete(R"(/api/worker/([^/]+))", ok);
    server_.Post(R"(/api/worker/([^/]+)/heartbeat)", ok);
    server_.Get("/api/queue/depth", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"depth":0})", "application/json");
    });
    server_.Post(R"(/api/task/(\d+)/(complete|fail))",
                 [this](const httplib::Request& r, httplib::Response& w) {
                   {
                     std::lock_guard lock(mu_);
                     reportedAt_ = std::chrono::steady_clock::now();
                     if (r.matches[2] == "fail") ++failed_;
                   }
                   bump(completed_);
                   w.set_content("{}", "application/json");
                 });
    server_.Post("/api/dequeue", [this](const httplib::Request&, httplib::Response& w) {
      std::string answer = "null";
      {
        std::lock_guard lock(mu_);
        ++dequeues_;
        if (!queue_.empty()) {
          dequeuedAt_ = std::chrono::steady_clock::now();
          answer = nlohmann::json{{"id", queue_.front()["id"]}}.dump();
          queue_.erase(queue_.begin());
        }
        cv_.notify_all();
      }
      w.set_content(answer, "application/json");
    });
    server_.Get(R"(/api/task/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu_);
      w.set_content(tasks_[std::stoll(r.matches[1])], "application/json");
    });
    server_.Get("/api/events", [this](const httplib::Request&, httplib::Response& w) {
      auto cursor = std::make_shared<std::size_t>(0);
      {
        std::lock_guard lock(mu_);
        *cursor = events_;
        ++streams_;
        cv_.notify_all();
      }
      w.set_chunked_content_provider(
          "text/event-stream", [this, cursor](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, 100ms, [&] { return stopping_ || *cursor < events_; });
            if (stopping_) {
              sink.done();
              return true;
            }
            std::string out;
            for (; *cursor < events_; ++*cursor)
              out += "event: task\ndata: {\"action\":\"created\"}\n\n";
            lock.unlock();
            if (out.empty()) return true;
            return sink.write(out.data(), out.size());
          });
    });
    // Like the real server: answers are not held back waiting for acknowledgements.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~MiniServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void addTask(const nlohmann::json& task) {
    std::lock_guard lock(mu_);
    tasks_[task["id"].get<std::int64_t>()] = task.dump();
    queue_.push_back(task);
  }
  void sendCreated() {
    std::lock_guard lock(mu_);
    ++events_;
    cv_.notify_all();
  }
  // Waits until counter (read under the lock) reaches n.
  bool waitFor(const int& counter, int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return counter >= n; });
  }
  int get(const int& counter) {
    std::lock_guard lock(mu_);
    return counter;
  }

  // From the answer of the dequeue that handed out the last task to its report.
  double lastTaskSeconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(reportedAt_ - dequeuedAt_).count();
  }

  int dequeues_ = 0;  // guarded by mu_, like the members below
  int completed_ = 0;
  int failed_ = 0;
  int streams_ = 0;

 private:
  void bump(int& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    cv_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
  std::vector<nlohmann::json> queue_;
  std::map<std::int64_t, std::string> tasks_;
  std::chrono::steady_clock::time_point dequeuedAt_, reportedAt_;
  bool stopping_ = false;
  std::jthread thread_;
};

std::shared_ptr<api::Client> newClient(const std::string& url) {
  auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 30s});
  return std::make_shared<api::Client>(url, "bench-key", http);
}

// A quiet console: the worker's progress lines are not part of what is measured.
struct QuietConsole {
  QuietConsole() {
    core::setConsoleSink([](core::ConsoleStream, std::string_view) {});
  }
  ~QuietConsole() { core::setConsoleSink({}); }
};

// A scratch HOME for one benchmark, with the settings every worker run needs and, when named,
// a role's engine set to the instant one; all undone when the benchmark ends, however it ends.
class BenchHome {
 public:
  explicit BenchHome(const char* engine_variable = nullptr) : engine_variable_(engine_variable) {
    path = core::makeTempDir("vexa-bench-").value_or("");
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("VT_GITEA_TOKEN", "bench", 1);
    if (engine_variable_ != nullptr) ::setenv(engine_variable_, "instant", 1);
  }
  ~BenchHome() {
    if (engine_variable_ != nullptr) ::unsetenv(engine_variable_);
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  std::string path;

 private:
  const char* engine_variable_;
};

void BM_CreatedEventToDequeue(benchmark::State& state) {
  QuietConsole quiet;
  MiniServer server;
  BenchHome home;
  auto cluster = worker::NewLocalCluster(newClient(server.url()), 1, {"ollama"}, false);
  core::Context root;
  cluster->RunBackground(root);
  if (!server.waitFor(server.streams_, 1)) state.SkipWithError("event stream never connected");
  for (auto _ : state) {
    int before = server.get(server.dequeues_);
    auto start = std::chrono::steady_clock::now();
    server.sendCreated();
    if (!server.waitFor(server.dequeues_, before + 1)) {
      state.SkipWithError("no dequeue after the event");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  root.Cancel();
  cluster.reset();
}
BENCHMARK(BM_CreatedEventToDequeue)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(3)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

// Runs tasks made by `makeTask(id)` one after another through a worker whose engine answers at
// once; each iteration's time is from the dequeue's answer to the server's CompleteTask.
template <typename MakeTask>
void runInstantTasks(benchmark::State& state, MiniServer& server, const MakeTask& makeTask) {
  auto cluster = worker::NewLocalCluster(newClient(server.url()), 1, {"instant"}, false);
  cluster->registerEngine("instant", [](const worker::EngineRun&) -> worker::EngineOutcome {
    return {.Result = "done", .Turns = 1};
  });
  core::Context root;
  std::int64_t id = 0;
  for (auto _ : state) {
    server.addTask(makeTask(++id));
    cluster->poll(root);
    if (!server.waitFor(server.completed_, static_cast<int>(id), 60s)) {
      state.SkipWithError("task never completed");
      break;
    }
    state.SetIterationTime(server.lastTaskSeconds());
    // The task thread ends after its report (and its clean-up); wait so runs do not overlap.
    while (cluster->state().active > 0) std::this_thread::yield();
  }
  if (server.get(server.failed_) > 0) state.SkipWithError("a task failed");
  cluster.reset();
}

// From the dequeue to the server's CompleteTask, with an engine that answers at once and a task
// outside any git repository: the worker's own work and its server calls.
void BM_TaskOverheadWithoutGit(benchmark::State& state) {
  QuietConsole quiet;
  MiniServer server;
  BenchHome home("VT_PLANNER_SESSION_ENGINE");
  runInstantTasks(state, server, [&](std::int64_t id) {
    return nlohmann::json{
        {"id", id}, {"title", "Plan"}, {"stage", "plan"}, {"project_path", home.path}};
  });
}
BENCHMARK(BM_TaskOverheadWithoutGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Repetitions(3);

bool git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"});
  auto res = core::runProcess(core::Context(), {.program = "git", .args = args, .dir = dir});
  return res && res->ok();
}

// A bare repository with one commit of one file on main, in dir; "" when git fails.
std::string makeRemote(const std::string& dir) {
  std::string seed = dir + "/seed", bare = dir + "/remote.git";
  (void)core::makeDirs(seed, 0755);
  (void)core::writeFileAtomic(seed + "/README.md", "hello\n", 0644);
  if (!git(seed, {"init", "-q", "-b", "main"}) || !git(seed, {"add", "."}) ||
      !git(seed, {"commit", "-qm", "seed"}) || !git(dir, {"clone", "-q", "--bare", seed, bare})) {
    return "";
  }
  return bare;
}

// The same as BM_TaskOverheadWithoutGit for a code task of a project known by its remote, as the
// server hands them out: the worker's cached clone is fetched, the task's worktree added, the
// engine's empty outcome found to change nothing. Less the time without git: git's share.
void BM_TaskOverheadWithGit(benchmark::State& state) {
  QuietConsole quiet;
  MiniServer server;
  BenchHome home("VT_CODER_SESSION_ENGINE");
  const std::string bare = makeRemote(home.path), project = home.path + "/project";
  (void)core::makeDirs(project, 0755);
  (void)core::makeDirs(home.path + "/.vntrl/repos", 0755);
  // The worker's clone of the project, as an earlier task left it.
  if (bare.empty() || !git(home.path, {"clone", "-q", bare, home.path + "/.vntrl/repos/p"})) {
    state.SkipWithError("cannot set up the repositories");
    return;
  }
  runInstantTasks(state, server, [&](std::int64_t id) {
    return nlohmann::json{{"id", id},          {"title", "Code"}, {"stage", "code"},
                          {"project_id", "p"}, {"git_url", bare}, {"project_path", project}};
  });
}
BENCHMARK(BM_TaskOverheadWithGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

// git's own share of a code task: the worktree on a fresh task branch and its removal, against
// a local bare remote.
void BM_GitWorktreePrepareAndCleanup(benchmark::State& state) {
  QuietConsole quiet;
  BenchHome home;
  std::string bare = makeRemote(home.path), project = home.path + "/project";
  if (bare.empty() || !git(home.path, {"clone", "-q", bare, project})) {
    state.SkipWithError("cannot set up the repositories");
    return;
  }
  std::int64_t id = 0;
  for (auto _ : state) {
    api::Task task;
    task.ID = ++id;
    task.Title = "Bench";
    task.Stage = "code";
    auto wt = git::prepareTaskGit(core::Context(), task, project, "code");
    if (!wt) {
      state.SkipWithError(wt.error().message().c_str());
      break;
    }
    (void)git::cleanupWorktree(core::Context(), wt->ProjectPath, wt->WorktreePath);
  }
}
BENCHMARK(BM_GitWorktreePrepareAndCleanup)->Unit(benchmark::kMillisecond)->Iterations(20);

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The real binary, idle with its event stream connected, for 60 s: resident memory at the end
// and the share of one CPU it used.
void BM_IdleWorker60s(benchmark::State& state) {
  MiniServer server;
  auto home = core::makeTempDir("vexa-bench-");
  std::string bin = *home + "/bin";
  (void)core::makeDirs(bin, 0755);
  (void)core::writeFileAtomic(bin + "/ollama", "#!/bin/sh\necho 'NAME ID SIZE'\n", 0755);
  const char* path = ::getenv("PATH");
  core::Command cmd{.program = VEXA_BINARY_PATH,
                    .args = {"--worker", "--server", server.url(), "--api-key", "k"},
                    .env = {{"HOME", *home},
                            {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                            {"VT_GITEA_TOKEN", "bench"}},
                    .keep_output = false};
  for (auto _ : state) {
    auto proc = core::Process::Start(cmd);
    if (!proc) {
      state.SkipWithError("cannot start vexa");
      break;
    }
    if (!server.waitFor(server.streams_, 1, 60s)) {
      state.SkipWithError("event stream never connected");
      break;
    }
    pid_t pid = (*proc)->pid();
    double cpu0 = cpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    double cpu1 = cpuSeconds(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_MiB"] = static_cast<double>(rssKiB(pid)) / 1024.0;
    state.counters["cpu_percent"] = 100.0 * (cpu1 - cpu0) / wall;
    ::kill(pid, SIGTERM);
    (void)(*proc)->Wait(core::Context().WithTimeout(10s));
  }
  (void)core::runProcess(core::Context(), {.program = "rm", .args = {"-rf", "--", *home}});
}
BENCHMARK(BM_IdleWorker60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
