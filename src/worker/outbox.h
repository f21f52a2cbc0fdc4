// The worker's durable outbox of task reports. A report (CompleteTask or FailTask) is written to
// ~/.vntrl/outbox before it is sent, one JSON file per task (0600 in a 0700 directory, named
// "<sequence>-task-<id>.json"), and removed once the server has it: an answer below 400, or
// 404/409 (the task is unknown there or already ended, printed once). What waits is sent again
// oldest first, each after a look at the task's record: a task that ended (an earlier answer may
// have been lost), was cancelled or went back to the queue meanwhile gets no report (dropped with
// a line). A pass stops at the first report the server cannot be reached for; timed passes wait
// the retry period, doubled after each failed pass up to eight times it. The outbox is bounded in
// files and bytes (the oldest report is dropped, with a line, to make room), and a file that
// cannot be read is renamed to *.corrupt with a line. Thread-safe.
//   Outbox outbox(&client, {.clock = &clock});
//   if (auto ok = outbox.deliver(report); !ok) ...  // not taken yet: it waits on disk
//   outbox.flushIfDue();                             // from the worker loop's ticks
//   outbox.flush();                                  // at start and when the event stream connects
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/records/records.h"
#include "core/clock.h"
#include "core/error.h"

namespace vexa::api {
class Client;
}

namespace vexa::worker {

// Everything a CompleteTask or FailTask request is made of.
struct OutboxReport {
  enum class Kind { Complete, Fail };
  Kind kind = Kind::Fail;
  std::int64_t taskID = 0;
  std::string workerID;  // the task's worker; "" for a task the cluster refused
  std::string text;      // the result of a completion, the error of a failure
  std::string gitBranch;
  std::string gitStatus;
  double costUSD = 0;  // this and the next two: completions only
  std::int64_t turns = 0;
  std::string verdict;
  std::optional<api::TaskSessionRef> sessionRef;
};

struct OutboxOptions {
  std::string dir;               // empty: ~/.vntrl/outbox, resolved at construction
  core::Clock* clock = nullptr;  // for the retry times; null: realClock()
  // Between timed passes while reports wait; zero: outboxRetryPeriod().
  core::Duration retryPeriod = core::Duration::zero();
  std::size_t maxFiles = 1000;
  std::uint64_t maxBytes = 64u << 20;
};

// VT_OUTBOX_RETRY_SECONDS (whole seconds above 0), else 60 s.
[[nodiscard]] core::Duration outboxRetryPeriod();
// ~/.vntrl/outbox.
[[nodiscard]] std::string defaultOutboxDir();
// The reports waiting in dir; 0 when it is missing or unreadable. Does not read the files.
[[nodiscard]] std::size_t countWaitingReports(const std::string& dir);

class Outbox {
 public:
  // client outlives the outbox; without one every send fails. Nothing is created on disk before
  // the first report.
  Outbox(const api::Client* client, OutboxOptions options);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Keeps the report (replacing one kept for the same task), then sends what waits, oldest
  // first, this report among them. Success when the server has it; otherwise the error, and the
  // report waits on disk (or, when it could not be written, is lost: that is printed). Blocks
  // for the requests, behind a pass already running on another thread.
  [[nodiscard]] core::Result<void> deliver(const OutboxReport& report);
  // A pass over what waits, now. Returns at once when another thread's pass is running.
  void flush();
  // flush() when reports wait and their retry time has come.
  void flushIfDue();
  // The reports waiting on disk.
  [[nodiscard]] std::size_t waiting() const { return countWaitingReports(dir_); }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  struct Pass;
  enum class Outcome;

  [[nodiscard]] core::Result<void> keep(const OutboxReport& report);
  // Sends every waiting report in order; mine: the task whose outcome the caller wants.
  Pass runPass(std::optional<std::int64_t> mine);
  // The report of a waiting file; nullopt when it is gone, or unreadable and moved aside.
  [[nodiscard]] std::optional<OutboxReport> load(const std::string& name, std::int64_t taskID,
                                                 std::uint64_t size);
  [[nodiscard]] std::pair<Outcome, core::Error> send(const OutboxReport& report) const;
  // send() for a report sent before, unless the server's record of the task says that it
  // ended, was cancelled or went back to the queue meanwhile (then Ended, and nothing is sent).
  [[nodiscard]] std::pair<Outcome, core::Error> resend(const OutboxReport& report) const;
  void removeFile(const std::string& name);

  const api::Client* client_;
  const std::string dir_;
  core::Clock& clock_;
  const core::Duration retryPeriod_;
  const std::size_t maxFiles_;
  const std::uint64_t maxBytes_;

  std::mutex diskMu_;  // held for each change of the directory: writes, removals, renames
  std::mutex passMu_;  // one pass at a time; guards failedPasses_ and nextTry_
  int failedPasses_ = 0;
  core::SteadyClock::time_point nextTry_{};
};

}  // namespace vexa::worker
