// Runs the real vexa worker against the fake coordination server and the fake Ollama for many
// short plan tasks, one after another, and samples the worker's resident memory as it goes.
//   soak_driver --vexa build/release/vexa [--tasks 1000] [--sample-every 50]
// Prints one line per sample and a summary comparing the first and the last quarter of the
// samples; exits 0 when resident memory stayed flat, 1 when it grew, 2 when the run failed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using vexa::testing::waitFor;

// Growth of the last quarter's mean over the first quarter's that still counts as flat: room
// for allocator arenas settling, far below what a per-task leak adds over a thousand tasks.
constexpr double kFlatGrowth = 0.05;

struct Options {
  std::string vexa;
  int tasks = 1000;
  int sample_every = 50;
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
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.vexa.empty() || o.tasks < 4 || o.sample_every < 1) return std::nullopt;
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

double mean(const std::vector<long>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::cerr << "usage: soak_driver --vexa PATH [--tasks N>=4] [--sample-every N]\n";
    return 2;
  }
  vexa::testing::TempDir home;
  vexa::testing::FakeCoordinator server;
  vexa::testing::FakeOllama ollama;
  ollama.script({"Plan: ", "nothing left to do.\n"});
  home.file("project/README.md", "# soak\n");
  home.file("project/src/main.cpp", "int main() { return 0; }\n");
  vexa::testing::writeScript(home.path() + "/bin/ollama",
                             "echo 'NAME ID SIZE'\necho 'qwen3.5:4b 1 1GB'\n");
  std::string port = ollama.url().substr(std::string("http://127.0.0.1:").size());
  port = port.substr(0, port.find('/'));

  std::mutex err_mu;
  std::string err_tail;  // guarded by err_mu
  vexa::core::Command cmd{
      .program = opts->vexa,
      .args = {"--worker", "--server", server.url(), "--api-key", "soak-key"},
      .dir = home.path(),
      .env = {{"HOME", home.path()},
              {"PATH",
               home.path() + "/bin:" + vexa::core::envRaw("PATH").value_or("/usr/bin:/bin")},
              {"OLLAMA_HOST", "127.0.0.1:" + port},
              {"VT_PLANNER_SESSION_ENGINE", "ollama"}},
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
    std::cerr << "soak: cannot start " << opts->vexa << ": " << started.error().message() << "\n";
    return 2;
  }
  std::unique_ptr<vexa::core::Process> worker = std::move(*started);
  const pid_t pid = worker->pid();
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(err_mu);
    std::cerr << "soak: " << what << " (last worker error line: " << err_tail << ")\n";
    worker->Terminate(5s);
    return 2;
  };
  if (!waitFor([&] { return server.streamsOpen() == 1; }, 60s)) {
    return fail("the worker did not connect to the event stream");
  }

  std::cout << "soak: worker pid " << pid << ", " << opts->tasks << " plan tasks, RSS every "
            << opts->sample_every << " tasks" << std::endl;
  std::vector<long> samples;
  samples.push_back(residentKiB(pid));
  std::cout << "tasks=0 rss_kib=" << samples.back() << std::endl;
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (int id = 1; id <= opts->tasks; ++id) {
    nlohmann::json task = {{"id", id},
                           {"title", "Soak task " + std::to_string(id)},
                           {"stage", "plan"},
                           {"project_id", "soak"},
                           {"project_path", home.path() + "/project"}};
    server.addTask(task.dump());
    server.sendEvent("task", R"({"action":"created"})");
    const std::string path = "/api/task/" + std::to_string(id) + "/";
    if (!waitFor(
            [&] {
              return server.count("POST", path + "complete") +
                         server.count("POST", path + "fail") ==
                     1;
            },
            60s)) {
      return fail("task " + std::to_string(id) + " was not reported within 60 s");
    }
    failed += static_cast<int>(server.count("POST", path + "fail"));
    if (id % opts->sample_every == 0) {
      samples.push_back(residentKiB(pid));
      std::cout << "tasks=" << id << " rss_kib=" << samples.back() << std::endl;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  worker->Terminate(10s);

  if (std::find(samples.begin(), samples.end(), -1) != samples.end() || samples.size() < 4) {
    std::cerr << "soak: too few readable samples\n";
    return 2;
  }
  // The sample before the first task shows the idle worker; the quarters are over task samples.
  std::vector<long> during(samples.begin() + 1, samples.end());
  const std::size_t quarter = std::max<std::size_t>(1, during.size() / 4);
  const double first = mean(during, 0, quarter);
  const double last = mean(during, during.size() - quarter, during.size());
  const double growth = (last - first) / first;
  const bool flat = growth <= kFlatGrowth;
  std::printf(
      "soak: %d tasks in %.1f s (%.1f ms each), %d failed; RSS idle %ld KiB, peak %ld KiB\n"
      "soak: first quarter mean %.0f KiB, last quarter mean %.0f KiB, growth %+.1f%%: %s\n",
      opts->tasks, seconds, 1000 * seconds / opts->tasks, failed, samples.front(),
      *std::max_element(samples.begin(), samples.end()), first, last, 100 * growth,
      flat ? "flat" : "GROWING");
  return flat && failed == 0 ? 0 : 1;
}
