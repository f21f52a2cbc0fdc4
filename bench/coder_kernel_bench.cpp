// The coder kernel's hot paths, each a full kernel call (path rules, root handle, budget and
// the memory record included): read_file of 220 lines from the middle of a large file;
// grep_repo over a generated tree of 10,000 files next to the same rg command run directly;
// replace_lines on a 1 MiB file (read, edit, atomic write with fsync).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/subprocess.h"
#include "runtime/coder/coder_kernel.h"

namespace vexa::runtime {
namespace {

using core::OJson;

constexpr int kTreeDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kLinesPerFile = 30;
constexpr int kBigFileLines = 100000;

// A worktree made once per run and removed at exit: big.txt, one_mib.txt and tree/.
class Worktree {
 public:
  static const Worktree& get() {
    static Worktree w;
    return w;
  }
  ~Worktree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;

 private:
  Worktree() {
    root = core::makeTempDir("vexa-coder-bench-").value();
    {
      std::ofstream big(root + "/big.txt");
      for (int i = 1; i <= kBigFileLines; ++i) {
        big << "line " << i << ": the quick brown fox jumps over the lazy dog, again and again\n";
      }
    }
    {
      std::ofstream mib(root + "/one_mib.txt");
      std::string line(63, 'x');
      for (int i = 0; i < 16384; ++i) mib << line << '\n';  // 1 MiB
    }
    // 10,000 small source-like files; the rare word sits in every 250th file, so a search for
    // it reads the whole tree and finds 40 matches, below the 80-match maximum.
    for (int d = 0; d < kTreeDirs; ++d) {
      std::string dir = root + "/tree/pkg" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        int n = d * kFilesPerDir + f;
        std::ofstream out(dir + "/file" + std::to_string(f) + ".go");
        out << "package pkg" << d << "\n\n";
        for (int l = 0; l < kLinesPerFile; ++l) {
          out << "func handler" << l << "(request Request) Response { return retry(request, "
              << l << ") }\n";
        }
        if (n % 250 == 0) out << "// zanzibar marker " << n << "\n";
      }
    }
  }
};

std::unique_ptr<CoderKernel> newKernel(std::vector<CoderScopeEntry> scope = {}) {
  auto k = NewCoderKernel(CoderInit{.RootDir = Worktree::get().root,
                                    .Scope = std::move(scope),
                                    .IOBudgetBytes = std::int64_t{1} << 50});
  if (!k) std::abort();
  return std::move(*k);
}

Response mustCall(CoderKernel& k, const std::string& method, const OJson& params,
                  benchmark::State& state) {
  Response r = k.Handle(core::Context(), Request{.Method = method, .Params = params});
  if (!r.OK) state.SkipWithError((method + ": " + r.Error->Code + " " + r.Error->Message).c_str());
  return r;
}

void BM_ReadFile220Lines(benchmark::State& state) {
  auto k = newKernel();
  OJson params = {{"path", "big.txt"}, {"start_line", 50001}, {"end_line", 50220}};
  for (auto _ : state) {
    Response r = mustCall(*k, "read_file", params, state);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFile220Lines)->Unit(benchmark::kMicrosecond);

// The command line grep_repo runs for pattern over tree/.
std::vector<std::string> grepArgs(const std::string& pattern) {
  return {"--line-number", "--no-heading", "--with-filename", "--color", "never",
          "--max-columns", "500",          "--",              pattern,   "tree"};
}

// The kernel's grep_repo; arg 0 searches a rare word (the whole tree is read), arg 1 a word on
// every line (the searcher is stopped after 80 matches).
void BM_GrepRepoKernel(benchmark::State& state) {
  auto k = newKernel();
  std::string pattern = state.range(0) == 0 ? "zanzibar" : "retry";
  OJson params = {{"pattern", pattern}, {"paths", {"tree"}}};
  std::size_t matches = 0;
  for (auto _ : state) {
    Response r = mustCall(*k, "grep_repo", params, state);
    matches = (*r.Result)["matches"].size();
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_GrepRepoKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rg command line run directly, its whole output read.
void BM_GrepRepoBareRg(benchmark::State& state) {
  std::string pattern = state.range(0) == 0 ? "zanzibar" : "retry";
  core::Command cmd{.program = "rg", .args = grepArgs(pattern), .dir = Worktree::get().root};
  cmd.combine_output = false;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto res = core::runProcess(core::Context(), cmd);
    if (!res || !res->ok()) state.SkipWithError("rg failed");
    lines = static_cast<std::size_t>(std::count(res->output.begin(), res->output.end(), '\n'));
  }
  state.counters["matches"] = static_cast<double>(lines);
}
BENCHMARK(BM_GrepRepoBareRg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplaceLines1MiB(benchmark::State& state) {
  auto k = newKernel({CoderScopeEntry{.Path = "one_mib.txt"}});
  int i = 0;
  for (auto _ : state) {
    OJson params = {{"path", "one_mib.txt"},
                    {"start_line", 8192},
                    {"end_line", 8192},
                    {"content", std::string(63, static_cast<char>('a' + (i++ % 26)))}};
    Response r = mustCall(*k, "replace_lines", params, state);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}
BENCHMARK(BM_ReplaceLines1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vexa::runtime

BENCHMARK_MAIN();
