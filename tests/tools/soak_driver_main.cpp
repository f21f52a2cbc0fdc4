// Runs the real vexa worker against the fake coordination server and the fake Ollama for many
// short plan tasks, one after another, and samples the worker's resident memory and open
// descriptors as it goes. With --fault-every N, the server and the model sit behind fault proxies
// and every Nth task meets a fault of the fault table (the server down at a step of the task
// path, 500 answers, a hanging request, the event stream cut, the model's answer cut off).
//   soak_driver --vexa build/release/vexa [--tasks 1000] [--sample-every 50] [--fault-every 20]
// Prints one line per sample and a summary comparing the first and the last quarter of the
// samples; exits 0 when resident memory stayed flat, descriptors did not grow and every task was
// reported exactly once (failed only where its fault explains it), 1 when not, 2 when the run
// broke.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using vexa::testing::FaultProxy;
using vexa::testing::waitFor;

// Growth of the last quarter's mean over the first quarter's that still counts as flat: room
// for allocator arenas settling, far below what a per-task leak adds over a thousand tasks.
constexpr double kFlatGrowth = 0.05;
// Descriptors a sample may catch in passing (a request's connection being closed).
constexpr long kFdSlack = 2;
// How long the server stays away when a fault takes it down: longer than the first retry wait.
constexpr auto kOutage = 1500ms;
// How long a queued task may wait for the worker to fetch it before it is announced again.
constexpr auto kAnnounceAgain = 250ms;

struct Options {
  std::string vexa;
  int tasks = 1000;
  int sample_every = 50;
  int fault_every = 0;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--vexa") {
      // The worker starts in its own home directory: a relative path would not be found there.
      o.vexa = std::filesystem::absolute(value).string();
    } else if (flag == "--tasks") {
      o.tasks = std::stoi(value);
    } else if (flag == "--sample-every") {
      o.sample_every = std::stoi(value);
    } else if (flag == "--fault-every") {
      o.fault_every = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.vexa.empty() || o.tasks < 4 || o.sample_every < 1 || o.fault_every < 0) {
    return std::nullopt;
  }
  return o;
}

// VmRSS of the process in KiB, or -1 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Open descriptors of the process, or -1 when they cannot be listed.
long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

double mean(const std::vector<long>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / static_cast<double>(to - from);
}

// The peers of one soak: the fake server and the fake model, each behind a fault proxy.
struct Peers {
  vexa::testing::FakeCoordinator server;
  vexa::testing::FakeOllama ollama;
  FaultProxy proxy{server.port()};
  FaultProxy model_proxy{ollamaPort()};
  int ollamaPort() const {
    std::string port = ollama.url().substr(std::string("http://127.0.0.1:").size());
    return std::stoi(port.substr(0, port.find('/')));
  }
};

// A fault of the table as the soak injects it: armed before the task is queued; a fault that
// takes the server down is lifted by the wait for the report.
struct SoakFault {
  const char* name;
  bool fails_task;  // the task's report is a failure
  std::chrono::seconds report_within;
  std::function<void(Peers&, const std::string& task_path)> arm;
};

const SoakFault kFaults[] = {
    {"server down at dequeue", false, 60s,
     [](Peers& p, const std::string&) { p.proxy.downAt("POST", "/api/dequeue"); }},
    {"server down at the task fetch", false, 60s,
     [](Peers& p, const std::string& task) { p.proxy.downAt("GET", task); }},
    {"server down at registration", false, 60s,
     [](Peers& p, const std::string&) { p.proxy.downAt("POST", "/api/worker/register"); }},
    {"server down at the report", false, 60s,
     [](Peers& p, const std::string& task) { p.proxy.downAt("POST", task + "/(complete|fail)"); }},
    {"server answering 500 then 200", false, 60s,
     [](Peers& p, const std::string& task) {
       p.proxy.failNext("POST", "/api/dequeue", 1);
       p.proxy.failNext("GET", task, 1);
       p.proxy.failNext("POST", task + "/(complete|fail)", 2);
     }},
    {"event stream cut", false, 60s,
     [](Peers& p, const std::string&) { p.proxy.cutConnections(); }},
    {"model server dying mid-answer", true, 60s,
     [](Peers& p, const std::string&) {
       p.model_proxy.cutAfterBytes("POST", "/api/generate", 40, 1);
     }},
    {"server hanging until the client's timeout", false, 120s,
     [](Peers& p, const std::string& task) {
       p.proxy.holdNext("POST", task + "/(complete|fail)");
     }},
};

struct Tally {
  int failed = 0;              // failure reports not explained by a fault
  int fault_failed = 0;        // failure reports of tasks whose fault explains them
  std::vector<int> lost;       // tasks without a report within their deadline
  std::vector<int> doubled;    // tasks reported more than once
  std::vector<long> rss, fds;  // one sample before the first task, then every sample_every
};

std::size_t reports(const vexa::testing::FakeCoordinator& server, const std::string& task_path) {
  return server.count("POST", task_path + "/complete") + server.count("POST", task_path + "/fail");
}

// Queues task id (with its fault, if it has one) and waits for its report.
void runTask(Peers& peers, const Options& opts, const std::string& project, int id, Tally& tally) {
  const std::string task_path = "/api/task/" + std::to_string(id);
  const SoakFault* fault = nullptr;
  if (opts.fault_every > 0 && id % opts.fault_every == 0) {
    fault = &kFaults[(id / opts.fault_every - 1) % std::size(kFaults)];
    fault->arm(peers, task_path);
  }
  nlohmann::json task = {{"id", id},
                         {"title", "Soak task " + std::to_string(id)},
                         {"stage", "plan"},
                         {"project_id", "soak"},
                         {"project_path", project}};
  peers.server.addTask(task.dump());
  peers.server.sendEvent("task", R"({"action":"created"})");
  std::optional<std::chrono::steady_clock::time_point> down_since;
  auto announced = std::chrono::steady_clock::now();
  const bool reported = waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (peers.proxy.isDown()) {
          if (!down_since) down_since = now;
          if (now - *down_since >= kOutage) peers.proxy.up();
        }
        // An event that came while the worker was still ending the last task, or while its
        // stream was down, finds it busy or deaf: announce the task again until it is fetched,
        // rather than measure the worker's 10-s polling tick.
        if (now - announced >= kAnnounceAgain && peers.server.count("GET", task_path) == 0) {
          peers.server.sendEvent("task", R"({"action":"created"})");
          announced = now;
        }
        return reports(peers.server, task_path) >= 1;
      },
      fault ? fault->report_within : 60s);
  peers.proxy.up();
  peers.proxy.clearRules();
  peers.model_proxy.clearRules();
  if (!reported) {
    std::cout << "task " << id << (fault ? std::string(" (") + fault->name + ")" : "")
              << ": no report" << std::endl;
    tally.lost.push_back(id);
    return;
  }
  if (peers.server.count("POST", task_path + "/fail") > 0) {
    (fault && fault->fails_task ? tally.fault_failed : tally.failed) += 1;
  }
}

// Starts the worker on the fake peers (through the proxies when faults are injected).
std::unique_ptr<vexa::core::Process> startWorker(const Options& opts, Peers& peers,
                                                 const std::string& home, std::mutex& err_mu,
                                                 std::string& err_tail) {
  const bool proxied = opts.fault_every > 0;
  const std::string server_url = proxied ? peers.proxy.url() : peers.server.url();
  const int model_port = proxied ? peers.model_proxy.port() : peers.ollamaPort();
  vexa::core::Command cmd{
      .program = opts.vexa,
      .args = {"--worker", "--server", server_url, "--api-key", "soak-key"},
      .dir = home,
      .env = {{"HOME", home},
              {"PATH", home + "/bin:" + vexa::core::envRaw("PATH").value_or("/usr/bin:/bin")},
              {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(model_port)},
              {"VT_PLANNER_SESSION_ENGINE", "ollama"},
              {"VT_OUTBOX_RETRY_SECONDS", "2"}},
      .unset_env = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}};
  cmd.keep_output = false;
  cmd.combine_output = false;
  cmd.on_stdout_line = [](std::string_view) {};
  cmd.on_stderr_line = [&](std::string_view line) {
    std::lock_guard lock(err_mu);
    err_tail = std::string(line);
  };
  auto started = vexa::core::Process::Start(std::move(cmd));
  if (!started) {
    std::cerr << "soak: cannot start " << opts.vexa << ": " << started.error().message() << "\n";
    return nullptr;
  }
  return std::move(*started);
}

void sample(pid_t pid, int tasks, Tally& tally) {
  tally.rss.push_back(residentKiB(pid));
  tally.fds.push_back(openFds(pid));
  std::cout << "tasks=" << tasks << " rss_kib=" << tally.rss.back() << " fds=" << tally.fds.back()
            << std::endl;
}

// Prints the summary; gives the exit code.
int summarise(const Options& opts, const Tally& tally, double seconds) {
  if (std::find(tally.rss.begin(), tally.rss.end(), -1) != tally.rss.end() ||
      std::find(tally.fds.begin(), tally.fds.end(), -1) != tally.fds.end() ||
      tally.rss.size() < 4) {
    std::cerr << "soak: too few readable samples\n";
    return 2;
  }
  // The sample before the first task shows the idle worker; the quarters are over task samples,
  // the first of them the warm-up.
  std::vector<long> during(tally.rss.begin() + 1, tally.rss.end());
  std::vector<long> fds(tally.fds.begin() + 1, tally.fds.end());
  const std::size_t quarter = std::max<std::size_t>(1, during.size() / 4);
  const double first = mean(during, 0, quarter);
  const double last = mean(during, during.size() - quarter, during.size());
  const double growth = (last - first) / first;
  const bool flat = growth <= kFlatGrowth;
  const long fd_first = *std::min_element(fds.begin(), fds.begin() + quarter);
  const long fd_last = *std::min_element(fds.end() - quarter, fds.end());
  const bool fd_flat = fd_last <= fd_first + kFdSlack;
  std::printf(
      "soak: %d tasks in %.1f s (%.1f ms each), %d failed, %d failed by their fault; RSS idle %ld "
      "KiB, peak %ld KiB\n"
      "soak: first quarter mean %.0f KiB, last quarter mean %.0f KiB, growth %+.1f%%: %s\n"
      "soak: descriptors idle %ld, first quarter %ld, last quarter %ld, peak %ld: %s\n",
      opts.tasks, seconds, 1000 * seconds / opts.tasks, tally.failed, tally.fault_failed,
      tally.rss.front(), *std::max_element(tally.rss.begin(), tally.rss.end()), first, last,
      100 * growth, flat ? "flat" : "GROWING", tally.fds.front(), fd_first, fd_last,
      *std::max_element(tally.fds.begin(), tally.fds.end()), fd_flat ? "flat" : "GROWING");
  if (opts.fault_every > 0) {
    std::printf("soak: %d faults injected, %zu reports lost, %zu duplicated\n",
                opts.tasks / opts.fault_every, tally.lost.size(), tally.doubled.size());
  }
  const bool exact = tally.lost.empty() && tally.doubled.empty();
  return flat && fd_flat && exact && tally.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::cerr << "usage: soak_driver --vexa PATH [--tasks N>=4] [--sample-every N] "
                 "[--fault-every N]\n";
    return 2;
  }
  vexa::testing::TempDir home;
  Peers peers;
  peers.ollama.script({"Plan: ", "nothing left to do.\n"});
  home.file("project/README.md", "# soak\n");
  home.file("project/src/main.cpp", "int main() { return 0; }\n");
  vexa::testing::writeScript(home.path() + "/bin/ollama",
                             "echo 'NAME ID SIZE'\necho 'qwen3.5:4b 1 1GB'\n");

  std::mutex err_mu;
  std::string err_tail;  // guarded by err_mu
  std::unique_ptr<vexa::core::Process> worker =
      startWorker(*opts, peers, home.path(), err_mu, err_tail);
  if (!worker) return 2;
  const pid_t pid = worker->pid();
  if (!waitFor([&] { return peers.server.streamsOpen() == 1; }, 60s)) {
    std::lock_guard lock(err_mu);
    std::cerr << "soak: the worker did not connect to the event stream (last worker error line: "
              << err_tail << ")\n";
    worker->Terminate(5s);
    return 2;
  }

  std::cout << "soak: worker pid " << pid << ", " << opts->tasks << " plan tasks, RSS every "
            << opts->sample_every << " tasks";
  if (opts->fault_every > 0) std::cout << ", a fault every " << opts->fault_every << " tasks";
  std::cout << std::endl;
  Tally tally;
  sample(pid, 0, tally);
  const auto start = std::chrono::steady_clock::now();
  for (int id = 1; id <= opts->tasks; ++id) {
    runTask(peers, *opts, home.path() + "/project", id, tally);
    if (id % opts->sample_every == 0) sample(pid, id, tally);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  worker->Terminate(10s);
  // Reports that came twice show only once everything has settled.
  for (int id = 1; id <= opts->tasks; ++id) {
    if (reports(peers.server, "/api/task/" + std::to_string(id)) > 1) tally.doubled.push_back(id);
  }
  return summarise(*opts, tally, seconds);
}
