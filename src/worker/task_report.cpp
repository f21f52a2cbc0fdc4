// The report of a task run, and the texts it is made of.
#include "worker/task_report.h"

#include <fmt/format.h>

#include <array>

#include "core/console.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/url.h"
#include "git/commit.h"
#include "worker/task_run.h"

namespace vexa::worker {

namespace {

// Limit for the text of a completion report, before the 15-byte cut marker is added: a cut report
// has 50015 bytes.
constexpr std::size_t kMaxReportBytes = 50000;

// Changes a to z alone, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through unchanged.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string extractCommitMessageFromAction(const std::optional<bridge::CompletionAction>& action) {
  return action ? git::normalizeCommitMessage(action->commit_message) : std::string();
}

CodeCompletion extractCodeCompletionFromAction(
    const std::optional<bridge::CompletionAction>& action) {
  // Both fields are empty without an action, so failOnCoderFailure does not take a missing
  // envelope for a failure.
  if (!action) return {};
  return {core::asciiLower(core::trim(action->status)), core::trim(action->summary)};
}

std::string extractVerdictFromAction(const std::optional<bridge::CompletionAction>& action,
                                     std::string_view stage, bool emptyBranch) {
  if (emptyBranch) return "no_changes";
  if (action) {
    // The result steps in only for a verdict of length zero: the test comes before the trim, so a
    // verdict of blanks does not fall back to it.
    std::string raw = action->verdict.empty() ? action->result : action->verdict;
    // " needs rework" becomes "NEEDS REWORK", then "NEEDS_REWORK", which is in the list and is
    // returned as "needs_rework".
    std::string verdict = core::replaceAll(asciiUpper(core::trim(raw)), " ", "_");
    static constexpr std::array<std::string_view, 8> kKnown = {
        "MERGED",    "APPROVED",  "OBSOLETE",   "REJECTED",
        "COMPLETED", "CONFLICTS", "NO_CHANGES", "NEEDS_REWORK"};
    // The whole text has to match: "approved, thanks" becomes "APPROVED,_THANKS" and falls through
    // to the stage's default.
    for (std::string_view known : kKnown) {
      if (verdict == known) return core::asciiLower(known);
    }
  }
  // A review without a readable verdict asks for rework, so it cannot pass as an approval.
  return core::trim(stage) == "review" ? "needs_rework" : "";
}

std::string appendGitMetadata(std::string_view text, std::string_view branch,
                              std::string_view status) {
  if (branch.empty()) return std::string(text);
  std::string block = fmt::format("Git branch: {}\nGit status: {}", branch, status);
  if (core::trim(text).empty()) return block;
  return fmt::format("{}\n\n{}", text, block);
}

// Gives whether the outcome was delivered. A cancelled task sends no report and counts as done.
// Otherwise err_ picks the kind of report, and the worker is removed afterwards even if delivery
// failed; a failed removal is printed but does not change the result.
bool TaskRun::report(bool cancelledByServer) {
  if (cancelledByServer) {
    core::printOut(fmt::format("Worker {}: task {} cancelled by server\n", workerID_, task_.ID));
    removeWorker("remove error after cancel");
    return true;
  }
  const bool reported = err_ ? reportFailure() : reportCompletion();
  removeWorker("remove error");
  return reported;
}

bool TaskRun::reportFailure() {
  const std::string& branch = worktree_.Branch;
  // Redaction runs over the finished text, so it covers the engine's message and the appended git
  // lines alike.
  std::string failure = core::redactSecrets(
      appendGitMetadata(fmt::format("[{}] {}", engine_, err_->message()), branch, "failed"));
  // Printed before failure is moved into the report below. redactURL and escapeControls apply to
  // this console line, not to the text that is delivered.
  core::printErr(fmt::format("Worker {}: task {} failed: {}\n", workerID_, task_.ID,
                             core::escapeControls(core::redactURL(failure), true)));
  OutboxReport kept{.kind = OutboxReport::Kind::Fail,
                    .taskID = task_.ID,
                    .workerID = workerID_,
                    .text = std::move(failure),
                    .gitBranch = branch,
                    .gitStatus = "failed",
                    .sessionRef = outcome_.SessionRef};
  if (auto ok = env_.outbox.deliver(kept); !ok) {
    core::printErr(fmt::format("Worker {}: failed to report failure for task {}: {}\n", workerID_,
                               task_.ID, core::escapeControls(ok.error().message(), true)));
    return false;
  }
  return true;
}

bool TaskRun::reportCompletion() {
  core::printOut(
      fmt::format("Worker {}: task {} complete (runtime_engine={}, cost=${:.4f}, turns={})\n",
                  workerID_, task_.ID, engine_, outcome_.CostUSD, outcome_.Turns));
  const std::string& branch = worktree_.Branch;
  // Redacted before the cut below: a secret split at the limit might no longer be recognised.
  std::string report =
      core::redactSecrets(appendGitMetadata(outcome_.resultText(), branch, gitStatus_));
  // emptyBranch_, set by finaliseGit or commitWorktree, overrides whatever verdict the action
  // names.
  const std::string verdict = extractVerdictFromAction(action_, stage_, emptyBranch_);
  if (report.size() > kMaxReportBytes) {
    // The git lines stand at the end and are the first to go, but branch and status also travel in
    // fields of their own.
    report.resize(kMaxReportBytes);
    report += "... [truncated]";
  }
  OutboxReport kept{.kind = OutboxReport::Kind::Complete,
                    .taskID = task_.ID,
                    .workerID = workerID_,
                    .text = std::move(report),
                    .gitBranch = branch,
                    .gitStatus = gitStatus_,
                    .costUSD = outcome_.CostUSD,
                    .turns = outcome_.Turns,
                    .verdict = verdict,
                    .sessionRef = outcome_.SessionRef};
  if (auto ok = env_.outbox.deliver(kept); !ok) {
    core::printErr(fmt::format("Worker {}: failed to report completion for task {}: {}\n",
                               workerID_, task_.ID,
                               core::escapeControls(ok.error().message(), true)));
    return false;
  }
  return true;
}

// what tells in the message which path of report failed to remove the worker, after a cancel or
// after a report.
void TaskRun::removeWorker(const char* what) {
  if (auto ok = env_.client.RemoveWorker(workerID_); !ok) {
    core::printErr(fmt::format("Worker {}: {}: {}\n", workerID_, what,
                               core::escapeControls(ok.error().message(), true)));
  }
}

}  // namespace vexa::worker
