// Git work on a repository that several tasks of this process share: the project's clone and its
// fetches. Fetches of one repository and remote never run at once (they would race for the same
// remote-tracking refs); a caller that finds one running waits for it and then shares the next,
// so each caller gets a fetch that started after it asked, unless it accepts an earlier one that
// started at or after a moment it names (the start of its task). Clones of one path are made
// once.
//   const auto taskStart = core::SteadyClock::now();
//   auto fetched = fetchShared(ctx, repo, "origin", {.since = taskStart});  // shares or fetches
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::git {

struct SharedFetchOptions {
  // A fetch of the same repository and remote that started at or after this moment is taken
  // instead of a new one: a running one is waited for, a finished one is taken when it
  // succeeded. Unset: only a fetch that starts after the call.
  std::optional<core::SteadyClock::time_point> since;
  core::SleepFunc sleep = core::realSleep();  // waits between retries of passing failures
};

// `git fetch --no-auto-maintenance REMOTE` in repo (runGitWithTransientRetry), or the outcome of
// a fetch shared as described above; the repository's maintenance is left to
// runRepoMaintenance. Blocks; returns promptly with a Cancelled error once ctx ends, also while
// waiting for another caller's fetch. A fetch whose caller was cancelled is not handed to the
// callers waiting for it: the next of them fetches.
[[nodiscard]] core::Result<std::string> fetchShared(const core::Context& ctx, std::string_view repo,
                                                    std::string_view remote,
                                                    const SharedFetchOptions& options = {});

// Runs `git clone -- URL PATH` in PATH's parent unless `isRepo(PATH)` holds, with one caller at a
// time per path: the others wait (bounded by their ctx) and then find the clone made.
[[nodiscard]] core::Result<void> cloneOnce(const core::Context& ctx, const std::string& url,
                                           const std::string& path,
                                           const core::SleepFunc& sleep = core::realSleep());

// `git maintenance run --auto --quiet` in repo: the upkeep a fetch would otherwise do on the
// task's way. Failures are ignored. Blocks; ctx bounds it.
void runRepoMaintenance(const core::Context& ctx, std::string_view repo);

}  // namespace vexa::git
