// Many tasks at once: eight code tasks on the dev server, run by one worker with eight task slots
// and an engine that answers at once, against the same eight taken one at a time (each queued
// once the one before it has been reported). Prints both times and their ratio, and the memory
// the worker holds per running task (resident size with eight tasks inside the engine, less the
// idle worker's, over eight).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "core/console.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "tools/devserver/dev_server.h"
#include "worker/cluster.h"

namespace {

using namespace std::chrono_literals;
using namespace vexa;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 8;
constexpr const char* kToken = "bench-token";

long selfRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The engine of every task: returns at once, or, while `hold` is set, once `kTasks` runs are
// inside it together (so that memory can be read with all of them running).
class InstantEngine {
 public:
  worker::EngineOutcome run(const worker::EngineRun&) {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return !hold_; });
    --inside_;
    return {.Result = "done", .Turns = 1};
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return inside_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool hold_ = false;
};

class Fleet {
 public:
  Fleet() : data_(core::makeTempDir("vexa-fleet-").value_or("/tmp/vexa-fleet")) {
    server_ = std::make_unique<devserver::DevServer>(
        devserver::DevServerOptions{.dataDir = data_ + "/data", .token = kToken});
    if (auto ok = server_->Start(); !ok) {
      error_ = ok.error().message();
      return;
    }
    ::setenv("HOME", server_->workerHome().c_str(), 1);
    ::setenv("VT_CODER_SESSION_ENGINE", "instant", 1);
  }
  ~Fleet() {
    cluster_.reset();
    server_.reset();
    ::unsetenv("VT_CODER_SESSION_ENGINE");
    (void)core::runProcess(core::Context(), {.program = "rm", .args = {"-rf", "--", data_}});
  }
  const std::string& error() const { return error_; }

  // A worker with `slots` task slots, its loop running on the event stream.
  void startWorker(int slots) {
    stopWorker();
    root_ = core::Context();
    auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 30s});
    auto client = std::make_shared<api::Client>(server_->url(), kToken, http);
    cluster_ = worker::NewLocalCluster(client, slots, {"instant"}, true);
    cluster_->registerEngine("instant",
                             [this](const worker::EngineRun& r) { return engine_.run(r); });
    cluster_->RunBackground(root_);
  }
  void stopWorker() {
    root_.Cancel();
    cluster_.reset();
  }

  std::int64_t add(int n) { return server_->AddTask({.title = "Bench task " + std::to_string(n)}); }

  // Waits until every task in ids has been reported; false after 120 s.
  bool waitReported(const std::vector<std::int64_t>& ids) {
    httplib::Client cli("127.0.0.1", server_->port());
    const auto limit = Clock::now() + 120s;
    for (std::int64_t id : ids) {
      for (;;) {
        auto res = cli.Get("/api/task/" + std::to_string(id), {{"X-API-Key", kToken}});
        if (res && res->status == 200) {
          auto status = nlohmann::json::parse(res->body, nullptr, false).value("status", "");
          if (status != "queued" && status != "running" && !status.empty()) break;
        }
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(2ms);
      }
    }
    return true;
  }

  InstantEngine& engine() { return engine_; }

 private:
  std::string data_;
  std::string error_;
  std::unique_ptr<devserver::DevServer> server_;
  InstantEngine engine_;
  core::Context root_;
  std::unique_ptr<worker::LocalCluster> cluster_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EightTasksAtOnceAgainstOneAtATime(benchmark::State& state) {
  // The worker's lines are kept quiet; what it says went wrong is shown with a failed run.
  std::mutex errMu;
  std::string errors;
  core::setConsoleSink([&](core::ConsoleStream stream, std::string_view line) {
    std::lock_guard lock(errMu);
    if (stream == core::ConsoleStream::Err && errors.size() < 4096) errors += line;
  });
  Fleet fleet;
  if (!fleet.error().empty()) {
    state.SkipWithError(fleet.error().c_str());
    return;
  }
  int n = 0;
  // The project's cached clone is made once, before anything is timed.
  fleet.startWorker(1);
  if (!fleet.waitReported({fleet.add(n++)})) state.SkipWithError("warm-up task not reported");

  for (auto _ : state) {
    fleet.startWorker(1);
    auto t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      if (!fleet.waitReported({fleet.add(n++)})) state.SkipWithError("task not reported");
    }
    const double one_at_a_time = seconds(Clock::now() - t0);

    fleet.startWorker(kTasks);
    std::vector<std::int64_t> ids;
    t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) ids.push_back(fleet.add(n++));
    if (!fleet.waitReported(ids)) state.SkipWithError("tasks not reported");
    const double at_once = seconds(Clock::now() - t0);

    // Memory: the idle worker, then eight tasks held inside the engine.
    const long idle = selfRssKiB();
    fleet.engine().hold(true);
    ids.clear();
    for (int i = 0; i < kTasks; ++i) ids.push_back(fleet.add(n++));
    if (!fleet.engine().waitInside(kTasks)) {
      std::lock_guard lock(errMu);
      state.SkipWithError(("tasks never ran together: " + errors).c_str());
    }
    const long busy = selfRssKiB();
    fleet.engine().hold(false);
    if (!fleet.waitReported(ids)) state.SkipWithError("held tasks not reported");
    fleet.stopWorker();

    state.SetIterationTime(at_once);
    state.counters["one_at_a_time_s"] = one_at_a_time;
    state.counters["at_once_s"] = at_once;
    state.counters["ratio"] = at_once / one_at_a_time;
    state.counters["KiB_per_running_task"] = static_cast<double>(busy - idle) / kTasks;
  }
  core::setConsoleSink({});
}
BENCHMARK(BM_EightTasksAtOnceAgainstOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
