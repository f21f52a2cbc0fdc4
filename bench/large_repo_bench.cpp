// Preparing a code task's worktree in a 50,000-file repository against a bare `git worktree add`
// of the same commit, alternated in one run. The repository (a bare remote and the worker's
// clone of it) is generated once into cache/large-repo beside this program and reused.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/records/records.h"
#include "core/context.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "git/worktree.h"

namespace {

using namespace std::chrono_literals;
using namespace vexa;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50000;
constexpr int kFilesPerDir = 100;

// The -c options are inserted at the front because git takes them only before the subcommand; they
// give commits an identity without any user configuration. The result is false both when git
// cannot be started and when it ends badly. An empty input leaves the command's stdin_data unset.
bool git(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"});
  core::Command cmd{.program = "git", .args = args, .dir = dir};
  if (!input.empty()) cmd.stdin_data = std::move(input);
  auto res = core::runProcess(core::Context().WithTimeout(600s), std::move(cmd));
  return res && res->ok();
}

// When the /proc link cannot be read, the cache goes under the system's temporary directory
// instead of beside the program.
std::string cacheDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::temp_directory_path() : exe.parent_path()).string() +
         "/cache/large-repo";
}

// One commit of kFiles small files on main, written with fast-import.
std::string fastImportStream() {
  std::string out;
  for (int i = 1; i <= kFiles; ++i) {
    std::string body = "file " + std::to_string(i) + "\n";
    // The data length counts the body's own newline but not the one added after it: "file 1\n"
    // gives 7. A wrong count would make fast-import lose its place in the stream.
    out += "blob\nmark :" + std::to_string(i) + "\ndata " + std::to_string(body.size()) + "\n" +
           body + "\n";
  }
  out += "commit refs/heads/main\ncommitter bench <bench@example.invalid> 0 +0000\ndata 5\nseed\n";
  for (int i = 1; i <= kFiles; ++i) {
    // Names each file by the mark its blob got above, so both loops must number alike. Integer
    // division leaves the ends uneven: files 1 to 99 go to d0, 100 to 199 to d1, and file 50000
    // sits alone in d500.
    out += "M 100644 :" + std::to_string(i) + " d" + std::to_string(i / kFilesPerDir) + "/f" +
           std::to_string(i) + ".txt\n";
  }
  return out + "\n";
}

// The cache: remote.git and the worker's clone of it, project/; made when missing.
bool ensureLargeRepo(const std::string& dir) {
  // project/.git stands for a finished cache. The clone is therefore made as project.tmp and
  // renamed last, so an interrupted run leaves no project/ and the next one starts over from an
  // empty directory.
  if (core::isDirectory(dir + "/project/.git")) return true;
  (void)core::runProcess(core::Context(), {.program = "rm", .args = {"-rf", "--", dir}});
  if (!core::makeDirs(dir, 0755)) return false;
  const std::string bare = dir + "/remote.git";
  return git(dir, {"init", "-q", "--bare", "-b", "main", bare}) &&
         git(bare, {"fast-import", "--quiet"}, fastImportStream()) &&
         git(dir, {"clone", "-q", bare, dir + "/project.tmp"}) &&
         core::runProcess(core::Context(),
                          {.program = "mv", .args = {"--", dir + "/project.tmp", dir + "/project"}})
             .has_value();
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PrepareTaskWorktreeLargeRepo(benchmark::State& state) {
  const std::string dir = cacheDir();
  if (!ensureLargeRepo(dir)) {
    state.SkipWithError("cannot generate the repository");
    return;
  }
  const std::string project = dir + "/project", home = dir + "/home", plain = dir + "/plain-wt";
  (void)core::makeDirs(home, 0700);
  ::setenv("HOME", home.c_str(), 1);
  std::int64_t id = 0;
  double bare_total = 0, vexa_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // A detached checkout creates no branch, so removing the worktree is enough to free the same
    // path for the next iteration.
    if (!git(project, {"worktree", "add", "-q", "--detach", plain, "origin/main"})) {
      state.SkipWithError("git worktree add failed");
      break;
    }
    // Read before the removal below, which must not count towards the bare time.
    const double bare_add = since(t0);
    (void)git(project, {"worktree", "remove", "--force", plain});

    api::Task task;
    task.ID = ++id;
    task.Title = "Bench";
    task.Stage = "code";
    t0 = Clock::now();
    auto wt = git::prepareTaskGit(core::Context(), task, project, "code");
    const double prepare = since(t0);
    if (!wt) {
      state.SkipWithError(wt.error().message().c_str());
      break;
    }
    (void)git::cleanupWorktree(core::Context(), wt->ProjectPath, wt->WorktreePath);
    (void)git(project, {"branch", "-D", wt->Branch});
    // Only the preparation is reported as the iteration's time; the bare add shows up in the
    // counters alone.
    state.SetIterationTime(prepare);
    bare_total += bare_add;
    vexa_total += prepare;
  }
  state.counters["bare_add_ms"] = 1000 * bare_total / static_cast<double>(state.iterations());
  state.counters["prepare_ms"] = 1000 * vexa_total / static_cast<double>(state.iterations());
  // A ratio of sums, not a mean of ratios: totals of 0.5 s and 0.4 s give 1.25.
  state.counters["ratio"] = vexa_total / bare_total;
}
BENCHMARK(BM_PrepareTaskWorktreeLargeRepo)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
