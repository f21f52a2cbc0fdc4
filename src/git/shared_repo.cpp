#include "git/shared_repo.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/sync.h"
#include "core/url.h"
#include "git/run_git.h"

namespace vexa::git {

namespace {

// The fetches of one repository and remote, or the clone of one path. Generations count the
// fetches started and finished; only one runs at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // this and the rest: guarded by mu
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
  core::SteadyClock::time_point runningSince{};
  core::SteadyClock::time_point lastStart{};
  std::optional<core::Result<std::string>> last;  // of the last finished fetch
};

// One gate per key for the life of the process: a worker knows few repositories.
std::shared_ptr<Gate> gateFor(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Gate>> gates;  // guarded by mu
  std::lock_guard lock(mu);
  auto& gate = gates[key];
  if (!gate) gate = std::make_shared<Gate>();
  return gate;
}

bool cancelled(const core::Result<std::string>& r) {
  return !r && core::isKind(r.error(), core::ErrorKind::Cancelled);
}

}  // namespace

core::Result<std::string> fetchShared(const core::Context& ctx, std::string_view repo,
                                      std::string_view remote, const SharedFetchOptions& options) {
  const std::string dir = core::cleanPath(repo);
  std::shared_ptr<Gate> gate = gateFor("fetch\n" + dir + "\n" + std::string(remote));
  std::uint64_t want = 0;  // the generation whose outcome this caller takes
  {
    std::lock_guard lock(gate->mu);
    const auto since = options.since;
    if (since && !gate->running && gate->last && *gate->last && gate->lastStart >= *since) {
      return *gate->last;
    }
    want =
        since && gate->running && gate->runningSince >= *since ? gate->started : gate->started + 1;
  }
  for (;;) {
    const bool mine = core::waitWithContext(
        ctx, gate->mu, gate->cv, [&] { return gate->finished >= want || !gate->running; },
        [&] {
          if (gate->finished >= want) return false;
          gate->running = true;
          ++gate->started;
          gate->runningSince = core::SteadyClock::now();
          want = gate->started;
          return true;
        });
    if (ctx.Done()) {
      if (mine) {
        std::lock_guard lock(gate->mu);
        gate->running = false;
        gate->cv.notify_all();
      }
      return core::fail(ctx.Err());
    }
    if (!mine) {
      std::lock_guard lock(gate->mu);
      if (!cancelled(*gate->last)) return *gate->last;
      want = gate->started + 1;  // its caller gave up: fetch anew
      continue;
    }
    auto out = runGitWithTransientRetry(
        ctx, dir, {"fetch", "--no-auto-maintenance", std::string(remote)}, options.sleep);
    std::lock_guard lock(gate->mu);
    gate->running = false;
    gate->finished = gate->started;
    gate->lastStart = gate->runningSince;
    gate->last = out;
    gate->cv.notify_all();
    return out;
  }
}

core::Result<void> cloneOnce(const core::Context& ctx, const std::string& url,
                             const std::string& path, const core::SleepFunc& sleep) {
  std::shared_ptr<Gate> gate = gateFor("clone\n" + core::cleanPath(path));
  // `running` marks the path's clone in progress; the one who sets it clones.
  const bool mine = core::waitWithContext(
      ctx, gate->mu, gate->cv, [&] { return !gate->running; },
      [&] { return !std::exchange(gate->running, true); });
  if (!mine) return core::fail(ctx.Err());
  core::Result<void> out;
  if (!isGitRepo(ctx, path)) {
    // "--" keeps a URL from the server from being read as an option of git clone.
    auto cloned =
        runGitWithTransientRetry(ctx, core::dirName(path), {"clone", "--", url, path}, sleep);
    if (!cloned) out = core::fail(cloned.error());
  }
  std::lock_guard lock(gate->mu);
  gate->running = false;
  gate->cv.notify_all();
  return out;
}

void runRepoMaintenance(const core::Context& ctx, std::string_view repo) {
  (void)runGit(ctx, repo, {"maintenance", "run", "--auto", "--quiet"});
}

}  // namespace vexa::git
