// Rebuilding the repository state of a large project (50,000 tracked files in nested
// directories), which a planner kernel pays at creation and every planning task pays before
// it starts, against the bare work it cannot avoid: `git ls-files` and reading the first 4 KiB
// of every listed file. The last line prints the ratio of the two; the goal is at most 1.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "runtime/planner/repo_state.h"

namespace vexa::runtime {
namespace {

constexpr int kTopDirs = 50;
constexpr int kSubDirs = 10;
constexpr int kFilesPerDir = 100;  // 50 * 10 * 100 = 50,000 files

bool runGit(const std::string& dir, std::vector<std::string> args) {
  auto res =
      core::runProcess(core::Context(), {.program = "git", .args = std::move(args), .dir = dir});
  if (!res || !res->ok()) {
    std::fprintf(stderr, "git failed: %s\n",
                 res ? res->output.c_str() : res.error().message().c_str());
    return false;
  }
  return true;
}

// Source-like files of a few hundred bytes to a few KiB; every fifth carries a summary marker
// on its third line, and a share of them match the path patterns.
std::string fileText(std::mt19937& rng, int n) {
  std::string out = "// generated file " + std::to_string(n) + "\n#include <stdio.h>\n";
  if (n % 5 == 0) out += "// VNTRL_SUMMARY: generated module number " + std::to_string(n) + "\n";
  int lines = 10 + static_cast<int>(rng() % 120);
  for (int i = 0; i < lines; ++i) {
    out += "static int value_" + std::to_string(i) + " = " + std::to_string(rng() % 100000) + ";\n";
  }
  return out;
}

// The generated project, made once for the whole run and removed at exit.
struct Project {
  std::string dir;
  std::string root;
  bool ok = false;

  Project() {
    auto tmp = core::makeTempDir("vexa-bench-repo-");
    if (!tmp) return;
    dir = *tmp;
    root = core::joinPath(dir, "project");
    std::string home = core::joinPath(dir, "home");
    // The saved state lands under this HOME, never in the user's.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::mt19937 rng(42);
    static const char* kTops[] = {"src", "docs/design", "server/static", "tests", "lib"};
    int n = 0;
    for (int t = 0; t < kTopDirs; ++t) {
      std::string top = std::string(kTops[t % 5]) + "/area" + std::to_string(t);
      for (int s = 0; s < kSubDirs; ++s) {
        std::string sub = core::joinPath(root, top + "/pkg" + std::to_string(s));
        if (!core::makeDirs(sub, 0755)) return;
        for (int f = 0; f < kFilesPerDir; ++f, ++n) {
          const char* ext = t % 5 == 1 ? ".md" : t % 5 == 3 ? ".py" : ".c";
          std::ofstream(core::joinPath(sub, "file" + std::to_string(f) + ext)) << fileText(rng, n);
        }
      }
    }
    ok = runGit(root, {"init", "-q"}) && runGit(root, {"add", "-A"});
  }
  ~Project() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const Project& project() {
  static Project p;
  return p;
}

void BM_GitLsFilesAndHeads(benchmark::State& state) {
  const Project& p = project();
  if (!p.ok) {
    state.SkipWithError("could not generate the project");
    return;
  }
  std::vector<char> buf(4096);
  std::size_t files = 0;
  for (auto _ : state) {
    auto res =
        core::runProcess(core::Context(), {.program = "git", .args = {"ls-files"}, .dir = p.root});
    if (!res || !res->ok()) {
      state.SkipWithError("git ls-files failed");
      break;
    }
    files = 0;
    std::string_view out = res->output;
    std::size_t bytes = 0;
    while (!out.empty()) {
      auto lf = out.find('\n');
      std::string path = p.root + "/" + std::string(out.substr(0, lf));
      out.remove_prefix(lf == std::string_view::npos ? out.size() : lf + 1);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) bytes += static_cast<std::size_t>(n);
      ::close(fd);
      ++files;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_RebuildRepoState(benchmark::State& state) {
  const Project& p = project();
  if (!p.ok) {
    state.SkipWithError("could not generate the project");
    return;
  }
  std::size_t entries = 0;
  for (auto _ : state) {
    auto repo = RebuildRepoState(core::Context(), p.root);
    if (!repo) {
      state.SkipWithError(repo.error().message().c_str());
      break;
    }
    entries = repo->Entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

BENCHMARK(BM_GitLsFilesAndHeads)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RebuildRepoState)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps each benchmark's real and CPU time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  struct Times {
    double real = 0;
    double cpu = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> times;
};

}  // namespace
}  // namespace vexa::runtime

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vexa::runtime::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.times.find("BM_GitLsFilesAndHeads");
  auto rebuild = reporter.times.find("BM_RebuildRepoState");
  if (base != reporter.times.end() && rebuild != reporter.times.end() && base->second.real > 0 &&
      base->second.cpu > 0) {
    std::printf(
        "RebuildRepoState / (git ls-files + 4 KiB heads): %.2f real time, %.2f CPU time "
        "(goal <= 1.50)\n",
        rebuild->second.real / base->second.real, rebuild->second.cpu / base->second.cpu);
  }
  benchmark::Shutdown();
  return 0;
}
