// The outbox of task reports: files, passes and retry times.
#include "worker/outbox.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/client.h"
#include "core/config.h"
#include "core/console.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vexa::worker {

using namespace std::chrono_literals;

enum class Outbox::Outcome {
  Delivered,    // answered below 400
  Ended,        // 404 or 409: the task is unknown or already ended on the server
  Refused,      // another 4xx: this report is not taken, the server is there
  Unreachable,  // no answer, or 5xx after the client's retries
};

// What one pass found. deliver() reads its result from here: mine is set once the caller's report
// was sent, while mineSeen without mine means it was listed but no request was made for it.
struct Outbox::Pass {
  std::optional<core::Result<void>> mine;  // the outcome of the caller's report, when sent
  bool mineSeen = false;                   // the caller's report was waiting at the start
  // Counts failed sends and also the files left untried after the pass stopped.
  std::size_t undelivered = 0;
  std::optional<core::Error> lastError;
};

namespace {

constexpr core::Duration kDefaultRetryPeriod = 60s;
constexpr int kMaxBackoffDoublings = 3;  // the retry period times 8 at most
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// A file of the outbox: "<sequence>-task-<id>.json".
struct WaitingFile {
  std::uint64_t seq = 0;
  std::int64_t taskID = 0;
  std::string name;
  std::uint64_t size = 0;
};

// Takes the text only when all of it is one number in the range of T: "12x", an empty text and an
// overflowing value are refused.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits a name into its numbers, and so decides which files belong to the outbox. In
// "0000000007-task-42.json" the middle starts at 10 and the id at 16, and 23 - 5 - 16 leaves two
// characters, "42". A name ending in ".json.corrupt" fails the suffix test, so files set aside are
// not listed again.
std::optional<WaitingFile> parseName(std::string_view name) {
  constexpr std::string_view kMiddle = "-task-", kSuffix = ".json";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const auto middle = name.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  WaitingFile file;
  const auto idStart = middle + kMiddle.size();
  if (!parseDecimal(name.substr(0, middle), file.seq) ||
      !parseDecimal(name.substr(idStart, name.size() - kSuffix.size() - idStart), file.taskID) ||
      file.taskID <= 0) {
    return std::nullopt;
  }
  file.name = std::string(name);
  return file;
}

std::string fileName(std::uint64_t seq, std::int64_t taskID) {
  return fmt::format("{:010}-task-{}.json", seq, taskID);
}

// The waiting files, oldest first; empty when dir is missing or unreadable.
std::vector<WaitingFile> listFiles(const std::string& dir) {
  std::vector<WaitingFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // An error while stepping ends the loop with the files found so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto file = parseName(it->path().filename().string());
    if (!file) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    // A file whose size cannot be read still counts as waiting, with 0 bytes.
    file->size = size_ec ? 0 : size;
    files.push_back(std::move(*file));
  }
  // Ordered by number, not by name: the padding is ten digits wide, and as text "10000000000"
  // would come before "9999999999".
  std::sort(files.begin(), files.end(), [](const WaitingFile& a, const WaitingFile& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.name < b.name;
  });
  return files;
}

bool isComplete(const OutboxReport& r) { return r.kind == OutboxReport::Kind::Complete; }

std::string encodeReport(const OutboxReport& r) {
  core::OJson j = core::OJson::object();
  j["kind"] = isComplete(r) ? "complete" : "fail";
  j["task_id"] = r.taskID;
  j["worker_id"] = r.workerID;
  // The text goes under a key that depends on the kind, and decodeReport() must read it from the
  // same one.
  j[isComplete(r) ? "result" : "error"] = r.text;
  j["git_branch"] = r.gitBranch;
  j["git_status"] = r.gitStatus;
  if (isComplete(r)) {
    j["cost_usd"] = r.costUSD;
    j["turns"] = r.turns;
    j["verdict"] = r.verdict;
  }
  if (r.sessionRef) j["session_ref"] = api::toJson(*r.sessionRef);
  return core::encodeIndented(j) + "\n";
}

// Reverses encodeReport(). The kind is read first because it decides which key holds the text; an
// unknown kind is read like a failure and then refused below.
core::Result<OutboxReport> decodeReport(std::string_view text, std::int64_t taskID) {
  auto parsed = core::parseJson(text);
  if (!parsed) return core::fail(parsed.error());
  if (!parsed->is_object()) return core::fail("not a JSON object");
  OutboxReport r;
  std::string kind;
  core::ObjectDecoder d(*parsed, "outbox report");
  d.field("kind", kind).field("task_id", r.taskID).field("worker_id", r.workerID);
  d.field("git_branch", r.gitBranch).field("git_status", r.gitStatus);
  d.field("cost_usd", r.costUSD).field("turns", r.turns).field("verdict", r.verdict);
  d.with("session_ref", [&](const core::OJson& v) -> core::Result<void> {
    auto ref = api::decodeTaskSessionRef(v);
    if (!ref) return core::fail(ref.error());
    r.sessionRef = std::move(*ref);
    return {};
  });
  if (kind == "complete") {
    r.kind = OutboxReport::Kind::Complete;
    d.field("result", r.text);
  } else {
    d.field("error", r.text);
  }
  if (auto ok = d.finish(); !ok) return core::fail(ok.error());
  if (kind != "complete" && kind != "fail") return core::fail("unknown kind \"" + kind + "\"");
  // A pass matches reports by the id in the file name but send() builds its URL from the id
  // inside, so the two have to agree.
  if (r.taskID != taskID)
    return core::fail(fmt::format("task_id {} in the file of task {}", r.taskID, taskID));
  return r;
}

std::string escaped(const core::Error& err) { return core::escapeControls(err.message(), true); }

}  // namespace

core::Duration outboxRetryPeriod() {
  // The default 0 sends an unset variable down the same path as zero or a negative value, to 60 s.
  const std::int64_t seconds = core::envInt("VT_OUTBOX_RETRY_SECONDS", 0);
  return seconds > 0 ? core::Duration(std::chrono::seconds(seconds)) : kDefaultRetryPeriod;
}

std::string defaultOutboxDir() { return core::joinPath(core::configDir(), "outbox"); }

std::size_t countWaitingReports(const std::string& dir) { return listFiles(dir).size(); }

// Settles the defaults once, so later changes to the environment do not affect this outbox. A file
// limit of 0 becomes 1, leaving room for the report being delivered.
Outbox::Outbox(const api::Client* client, OutboxOptions options)
    : client_(client),
      dir_(options.dir.empty() ? defaultOutboxDir() : options.dir),
      clock_(options.clock != nullptr ? *options.clock : core::realClock()),
      retryPeriod_(options.retryPeriod > core::Duration::zero() ? options.retryPeriod
                                                                : outboxRetryPeriod()),
      maxFiles_(std::max<std::size_t>(options.maxFiles, 1)),
      maxBytes_(options.maxBytes) {}

core::Result<void> Outbox::deliver(const OutboxReport& report) {
  // Without a file there is no later pass to rely on, so the report gets its one send right here.
  // Ended counts as success too, since the server has no more use for the report.
  if (auto kept = keep(report); !kept) {
    core::printErr(fmt::format("Outbox: cannot keep the report of task {}: {}\n", report.taskID,
                               escaped(kept.error())));
    auto [outcome, err] = send(report);
    if (outcome == Outcome::Delivered || outcome == Outcome::Ended) return {};
    return core::fail(err);
  }
  // keep() has already run without this lock, so the report is on disk even while another thread's
  // pass waits on the server. That pass may have sent it by the time the lock is free; this pass
  // then does not list it.
  std::lock_guard lock(passMu_);
  Pass pass = runPass(report.taskID);
  if (pass.mine) return *pass.mine;
  // Not sent in this pass: a pass of another thread took it, or this one stopped before it.
  if (!pass.mineSeen || !pass.lastError) return {};
  // For example, tasks 3 and 5 wait and the request for 3 gets no answer: 5 is never tried, and
  // its caller gets the error of 3, wrapped.
  return core::fail(core::wrap("not sent after an earlier report failed", *pass.lastError));
}

// Ignores nextTry_, but the pass it runs sets it anew. With nothing waiting no pass runs, and the
// retry state stays as it was.
void Outbox::flush() {
  std::unique_lock lock(passMu_, std::try_to_lock);
  if (!lock.owns_lock() || waiting() == 0) return;
  (void)runPass(std::nullopt);
}

void Outbox::flushIfDue() {
  std::unique_lock lock(passMu_, std::try_to_lock);
  // The lock is tested first because passMu_ guards nextTry_, and the clock comes before
  // waiting(), which lists the directory.
  if (!lock.owns_lock() || clock_.Now() < nextTry_ || waiting() == 0) return;
  (void)runPass(std::nullopt);
}

core::Result<void> Outbox::keep(const OutboxReport& report) {
  const std::string data = encodeReport(report);
  // Held from the listing to the write, so two threads cannot choose the same sequence or make
  // room from stale totals.
  std::lock_guard lock(diskMu_);
  if (auto ok = core::makeDirs(dir_, kDirMode); !ok) return ok;
  // Sets the mode on a directory that already existed as well, which may have had wider
  // permissions.
  if (::chmod(dir_.c_str(), kDirMode) != 0)
    return core::fail(core::errnoError("chmod " + dir_, errno));
  std::vector<WaitingFile> files = listFiles(dir_);
  // Taken before the task's older file is removed, so the replacement gets a new name. If
  // 0000000001-task-5.json were the only file and the number came afterwards, the name would
  // repeat, and a pass just finishing with the old report would delete the new one.
  const std::uint64_t seq = files.empty() ? 1 : files.back().seq + 1;
  // One file per task: a report kept earlier for the task gives way to this one.
  std::erase_if(files, [&](const WaitingFile& f) {
    if (f.taskID != report.taskID) return false;
    (void)::unlink(core::joinPath(dir_, f.name).c_str());
    return true;
  });
  // Counted after the replaced report is gone, so it does not push another one out.
  std::size_t count = files.size();
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  for (const auto& oldest : files) {
    // The new report is counted in before it exists. With a limit of 3 files and 3 others waiting,
    // 3 + 1 is too many; one drop leaves 2 + 1, which fits if the bytes do too.
    if (count + 1 <= maxFiles_ && bytes + data.size() <= maxBytes_) break;
    (void)::unlink(core::joinPath(dir_, oldest.name).c_str());
    core::printErr(
        fmt::format("Outbox: full ({} reports or {} bytes at most); dropped the oldest report, of "
                    "task {}\n",
                    maxFiles_, maxBytes_, oldest.taskID));
    --count;
    bytes -= oldest.size;
  }
  // load() reads without diskMu_, so the file has to appear under its final name only when
  // complete.
  return core::writeFileAtomic(core::joinPath(dir_, fileName(seq, report.taskID)), data, kFileMode);
}

// The caller holds passMu_. The directory is listed once, so a report kept after that waits for a
// later pass. diskMu_ is not held during the requests, so other threads can keep reports
// meanwhile.
Outbox::Pass Outbox::runPass(std::optional<std::int64_t> mine) {
  Pass pass;
  bool stopped = false;
  for (const WaitingFile& file : listFiles(dir_)) {
    const bool isMine = mine && *mine == file.taskID;
    pass.mineSeen = pass.mineSeen || isMine;
    // The remaining files are still walked, to count them and to set mineSeen for the caller's
    // report.
    if (stopped) {
      ++pass.undelivered;
      continue;
    }
    auto report = load(file.name, file.taskID, file.size);
    // A file that is gone or was moved aside no longer waits, so it does not count as undelivered.
    if (!report) continue;
    // Sent before (by this pass's caller or an earlier worker): asked about first.
    auto [outcome, err] = isMine ? send(*report) : resend(*report);
    if (outcome == Outcome::Delivered || outcome == Outcome::Ended) {
      removeFile(file.name);
      if (outcome == Outcome::Ended) {
        core::printErr(fmt::format(
            "Outbox: the server no longer takes a report of task {} ({}); it is dropped\n",
            file.taskID, escaped(err)));
      } else if (!isMine) {
        core::printOut(
            fmt::format("Outbox: delivered the waiting report of task {}\n", file.taskID));
      }
      // Both Delivered and Ended are a success for the caller, as nothing is left to send.
      if (isMine) pass.mine = core::Result<void>();
      continue;
    }
    ++pass.undelivered;
    pass.lastError = err;
    if (isMine) pass.mine = core::fail(err);
    // Only an unreachable server ends the pass. A refusal such as 400 concerns one report, and the
    // ones behind it still get their turn.
    stopped = outcome == Outcome::Unreachable;
  }
  // Read after the requests, so the wait runs from the end of the pass however long it took.
  const auto now = clock_.Now();
  if (pass.undelivered == 0) {
    failedPasses_ = 0;
    nextTry_ = now + retryPeriod_;
    return pass;
  }
  ++failedPasses_;
  // With a period of 60 s the waits are 60, 120, 240 and then 480 s for each further failed pass.
  // A pass counts as failed when anything is left, a refused report included, whether deliver() or
  // a flush ran it.
  const auto wait = retryPeriod_ * (1 << std::min(failedPasses_ - 1, kMaxBackoffDoublings));
  nextTry_ = now + wait;
  core::printErr(fmt::format("Outbox: {} task report(s) wait to be sent; next try in {}: {}\n",
                             pass.undelivered, core::formatDuration(wait),
                             pass.lastError ? escaped(*pass.lastError) : std::string()));
  return pass;
}

std::optional<OutboxReport> Outbox::load(const std::string& name, std::int64_t taskID,
                                         std::uint64_t size) {
  const std::string path = core::joinPath(dir_, name);
  // The error for an oversized file is the starting value; such a file is not read into memory at
  // all.
  core::Result<OutboxReport> report = core::fail(fmt::format("larger than {} bytes", maxBytes_));
  if (size <= maxBytes_) {
    auto text = core::readFile(path);
    // keep() on another thread can remove the file between the listing and this read. That is
    // normal, and must not be handled as a damaged file.
    if (!text && !core::pathExists(path)) return std::nullopt;  // dropped meanwhile
    report = text ? decodeReport(*text, taskID) : core::fail(text.error());
  }
  if (report) return std::move(*report);
  std::lock_guard lock(diskMu_);
  // The added suffix takes the file out of what parseName() accepts, so later passes skip it while
  // its content stays on disk.
  const std::string aside = path + ".corrupt";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    core::printErr(fmt::format("Outbox: cannot move the unreadable report file {} aside: {}\n",
                               path, escaped(core::errnoError("rename", errno))));
  } else {
    core::printErr(fmt::format("Outbox: moved the unreadable report file {} aside to {}: {}\n",
                               path, aside, escaped(report.error())));
  }
  return std::nullopt;
}

std::pair<Outbox::Outcome, core::Error> Outbox::send(const OutboxReport& r) const {
  if (client_ == nullptr) return {Outcome::Unreachable, core::Error("no server client")};
  // Points into r, so it is valid for as long as the report is.
  const api::TaskSessionRef* ref = r.sessionRef ? &*r.sessionRef : nullptr;
  const std::string body = isComplete(r)
                               ? api::Client::completeBody(r.text, r.gitBranch, r.gitStatus,
                                                           r.costUSD, r.turns, r.verdict, ref)
                               : api::Client::failBody(r.text, r.gitBranch, r.gitStatus, ref);
  const std::string path =
      fmt::format("/api/task/{}/{}", r.taskID, isComplete(r) ? "complete" : "fail");
  auto resp = client_->retryHTTP("POST", path, body);
  if (!resp) return {Outcome::Unreachable, resp.error()};
  const int status = resp->status;
  if (status < 400) return {Outcome::Delivered, core::Error()};
  core::Error err = api::httpStatusError(*resp);
  // Tested before the general 4xx case, because these two remove the file while a Refused report
  // stays. So 409 gives Ended, 422 Refused and 503 Unreachable.
  if (status == 404 || status == 409) return {Outcome::Ended, err};
  return {status >= 500 ? Outcome::Unreachable : Outcome::Refused, err};
}

std::pair<Outbox::Outcome, core::Error> Outbox::resend(const OutboxReport& r) const {
  if (client_ == nullptr) return {Outcome::Unreachable, core::Error("no server client")};
  auto resp = client_->retryHTTP("GET", fmt::format("/api/task/{}", r.taskID), "");
  if (!resp) return {Outcome::Unreachable, resp.error()};
  // The server does not know the task, so the report's own request is spared.
  if (resp->status == 404) return {Outcome::Ended, api::httpStatusError(*resp)};
  if (resp->status >= 500) return {Outcome::Unreachable, api::httpStatusError(*resp)};
  // An answer that says nothing clear leaves the decision to the report's own request.
  auto parsed = resp->status == 200 ? core::parseJson(resp->body) : core::fail("no record");
  auto task = parsed ? api::decodeTask(*parsed) : core::fail(parsed.error());
  // A 401, say, or a body that does not decode lands here: the file is not dropped on a guess, and
  // the answer to send() settles it.
  if (!task) return send(r);
  // "queued" is among them because the task is then waiting for a new run, and the report belongs
  // to the old one. A status not listed goes on to the holder check.
  static constexpr std::array<std::string_view, 5> kNotRunning = {"queued", "done", "failed",
                                                                  "rejected", "cancelled"};
  const std::string status = core::trim(task->Status);
  if (std::find(kNotRunning.begin(), kNotRunning.end(), status) != kNotRunning.end()) {
    return {Outcome::Ended, core::Error("status " + status)};
  }
  // Back in the queue and taken by another worker: that worker reports it.
  const std::string holder = core::trim(task->WorkerID);
  // Compared only when both names are known. With holder "w2" and a report from "w1" the report is
  // dropped; a report with no worker is sent.
  if (!holder.empty() && !r.workerID.empty() && holder != r.workerID) {
    return {Outcome::Ended, core::Error("held by worker " + holder)};
  }
  return send(r);
}

// Removes exactly the file that was sent. A newer report kept for the same task during the request
// has another sequence number and stays.
void Outbox::removeFile(const std::string& name) {
  std::lock_guard lock(diskMu_);
  (void)::unlink(core::joinPath(dir_, name).c_str());
}

}  // namespace vexa::worker
