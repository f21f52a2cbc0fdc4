/*
 * Answers a coder's method calls on one worktree: looking around, reading, searching, diffing, and
 * dispatching edits and the final decision. NewCoderKernel settles the root, scope and budget,
 * finds the git repository and registers the handlers. A handler here typically decodes its
 * parameters, resolves paths against the root, does its work and passes the answer to
 * budgetResult, which charges the encoded size against the I/O budget. Files are reached through a
 * directory handle opened on the root, while grep and diff run child processes whose output is cut
 * off at a limit. The state that changes between calls is the count of consumed bytes and the
 * accepted completion.
 */
#include "runtime/coder/coder_kernel.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/files.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "runtime/coder/coder_text.h"
#include "runtime/coder/internal/coder_ops.h"

namespace vexa::runtime {

using core::OJson;

namespace internal {

// Inserts the members in ascending key order, so {"path", "line", "text"} comes out as line, path,
// text and equal answers encode to equal text. Keys must be distinct: the last of two equal ones
// would win, and the sort does not fix which that is.
OJson sortedObject(std::vector<std::pair<std::string, OJson>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson out = OJson::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// An escape from the worktree takes precedence over the caller's code and message, so it reads the
// same from whichever handler reports it, and carries no system error text. Other failures keep
// the caller's wording and put that text in Details.
KernelError fileError(const FsError& err, std::string code, std::string message) {
  if (err.escape) {
    return KernelError{.Code = "path_escape", .Message = "path resolves outside the worktree"};
  }
  return KernelError{
      .Code = std::move(code), .Message = std::move(message), .Details = OJson(err.text)};
}

}  // namespace internal

using internal::fileError;
using internal::sortedObject;

namespace {

// Keeps the number and order of the items: {" Edit ", "READ"} becomes {"edit", "read"}, and a
// blank item stays as an empty string.
std::vector<std::string> lowerTrimmed(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(core::asciiLower(core::trim(item)));
  return out;
}

bool containsOp(const std::vector<std::string>& ops, std::string_view op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The JSON null for an absent or empty list, else the list.
OJson listOrNull(const std::vector<std::string>& items) {
  // Tells "nothing allowed" from a list: fileInfo gives null for an existing path without
  // operations.
  return items.empty() ? OJson(nullptr) : OJson(items);
}

// How long finding the worktree's repository may take when a kernel is made.
constexpr std::chrono::seconds kLocateGitTimeout{20};

// A "max" parameter used as given within [1, max], else the default.
std::int64_t within(std::int64_t value, std::int64_t max, std::int64_t fallback) {
  // A value that is too large is not clamped: within(500, 100, 20) is 20, not 100. Zero, which a
  // caller's unset parameter holds, also gives the fallback.
  return value >= 1 && value <= max ? value : fallback;
}

// Runs rg and keeps at most max match lines, stopping the searcher at the first line beyond.
// The searcher's whole process group is killed when call ends first.
struct GrepRun {
  // Filled by the line callback while rg runs and handed on after Wait. Each element is an object
  // with line, path and text.
  std::vector<OJson> matches;
  std::string stderr_text;
  core::ProcessResult result;
};

// Fails just when rg cannot be started. A search that was cut short, cancelled or ended with an
// error still returns a GrepRun, and grepRepo decides from its result and matches what that means.
core::Result<GrepRun> runGrep(const core::Context& call, const std::string& dir,
                              std::vector<std::string> args, std::int64_t max) {
  struct Shared {
    std::mutex mu;  // guards stopped and process: the reader thread and ours both touch them
    bool stopped = false;
    // Null until Start has returned and again once Wait is over. The callback may run before the
    // pointer is set, which is why it also leaves a note in stopped.
    core::Process* process = nullptr;
  } shared;
  GrepRun run;
  core::Command cmd{.program = "rg", .args = std::move(args), .dir = dir};
  // Standard error stays separate, so that a warning from rg cannot be mistaken for a match line
  // and is at hand for the error message.
  cmd.combine_output = false;
  cmd.keep_output = false;
  cmd.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(shared.mu);
    // Lines already in the pipe can still arrive after the kill and are dropped here.
    if (shared.stopped) return;
    // Tested before the new line is stored: with max 2, the third line stops the search, while a
    // search that yields exactly two lines runs to its own end.
    if (static_cast<std::int64_t>(run.matches.size()) >= max) {
      shared.stopped = true;
      if (shared.process != nullptr) shared.process->SignalGroup(SIGKILL);
      return;
    }
    // With --null the path ends at a NUL, so a ':' in a file name stays part of the path.
    auto nul = line.find('\0');
    if (nul == std::string_view::npos) return;
    std::string_view rest = line.substr(nul + 1);
    // After the path comes "12:a ? b : c". Splitting at the first colon gives line number 12 and
    // leaves the later colon in the text.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view text = rest.substr(colon + 1);
    if (text.size() > kGrepMaxTextBytes) text = text.substr(0, kGrepMaxTextBytes);
    std::int64_t number = core::parseInt(rest.substr(0, colon)).value_or(0);
    run.matches.push_back(sortedObject({{"path", std::string(line.substr(0, nul))},
                                        {"line", number},
                                        {"text", std::string(text)}}));
  };
  cmd.on_stderr_line = [&](std::string_view line) {
    // The line feed goes between lines, so the collected text does not end in one.
    if (!run.stderr_text.empty()) run.stderr_text += '\n';
    run.stderr_text.append(line);
  };
  // The callbacks hold references to run and shared, so both must outlive the process. They are
  // declared before it and Wait comes before the return, an order to keep when changing this
  // function.
  auto process = core::Process::Start(std::move(cmd));
  if (!process) return std::unexpected(process.error());
  {
    std::lock_guard lock(shared.mu);
    shared.process = process->get();
    // Makes up for a limit reached before the pointer was set: the callback could then only mark
    // stopped, and without this check rg would run on to its end.
    if (shared.stopped) shared.process->SignalGroup(SIGKILL);
  }
  // The lock must not be held while waiting, because the callback needs it for every line that rg
  // still prints.
  run.result = (*process)->Wait(call);
  {
    std::lock_guard lock(shared.mu);
    // From here on a late callback finds null and cannot signal a process that has already been
    // waited for.
    shared.process = nullptr;
  }
  return run;
}

// The first max_bytes + 1 bytes of git's standard output: git is stopped once more than
// max_bytes have arrived, so a huge diff is never collected whole.
struct DiffRun {
  std::string output;
  bool over = false;  // more than max_bytes arrived
  core::ProcessResult result;
};

// Works like runGrep, with bytes counted instead of matches. The count made while lines arrive
// decides when to stop git; the verdict in DiffRun is taken afterwards from the kept output.
core::Result<DiffRun> runDiff(const core::Context& call, core::Command cmd,
                              std::int64_t max_bytes) {
  struct Shared {
    std::mutex mu;  // guards seen, over and process: the reader thread and ours both touch them
    std::int64_t seen = 0;
    bool over = false;
    core::Process* process = nullptr;
  } shared;
  cmd.combine_output = false;
  // Lines arrive without their line feed (and a carriage return before it), so the count is
  // a lower bound of the bytes read; the kept output is exact and cut afterwards.
  cmd.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(shared.mu);
    if (shared.over) return;
    // The 1 stands for the line feed. With max_bytes 10, lines of 4 and 5 bytes count as 5 + 6 =
    // 11 and stop git at the second line.
    shared.seen += static_cast<std::int64_t>(line.size()) + 1;
    if (shared.seen > max_bytes) {
      shared.over = true;
      if (shared.process != nullptr) shared.process->SignalGroup(SIGKILL);
    }
  };
  auto process = core::Process::Start(std::move(cmd));
  if (!process) return std::unexpected(process.error());
  {
    std::lock_guard lock(shared.mu);
    shared.process = process->get();
    // Same handover as in runGrep: the limit may have been passed before there was a process to
    // signal.
    if (shared.over) shared.process->SignalGroup(SIGKILL);
  }
  DiffRun run;
  run.result = (*process)->Wait(call);
  {
    std::lock_guard lock(shared.mu);
    shared.process = nullptr;
  }
  // Moved out of the process result, so that the diff, which can be large, exists once.
  run.output = std::move(run.result.output);
  run.result.output.clear();
  auto limit = static_cast<std::size_t>(max_bytes);
  // Decided on the exact size, since stripped carriage returns can leave the running count at or
  // below the limit when the output is over it.
  run.over = run.output.size() > limit;
  // One byte more than the limit is kept as the sign of an overrun: with a limit of 10, an output
  // of 25 bytes is cut to 11.
  if (run.over) run.output.resize(limit + 1);
  return run;
}

// The text written before each line's string in a read_file answer, `},{"line":N,"text":`
// (closing the line before), kept between lines: the next line's number is counted up in its
// digits, not written anew.
class LineHead {
 public:
  // The opening part is the same for every line, so it is copied once and the digits are written
  // after it.
  LineHead() { std::memcpy(buf_, kOpen.data(), kOpen.size()); }
  // The head of line n (without the close of a line before when first).
  std::string_view of(std::int64_t n, bool first) {
    // Counts up only from the direct predecessor. From 9 to 10 countUp turns the 9 into 0 and
    // gives up, and write then puts down all digits and the tail anew.
    if (n != number_ + 1 || !countUp()) write(n);
    number_ = n;
    // The view points into the buffer and changes with the next call, so the caller has to copy it
    // at once, as readFile does by appending it.
    std::string_view head(buf_, digits_end_ + kMid.size());
    // Drops the two characters "},", since the first line has no object before it to close.
    return first ? head.substr(2) : head;
  }

 private:
  static constexpr std::string_view kOpen = R"(},{"line":)";
  static constexpr std::string_view kMid = R"(,"text":)";

  void write(std::int64_t n) {
    char* at = std::to_chars(buf_ + kOpen.size(), buf_ + kOpen.size() + 20, n).ptr;
    std::memcpy(at, kMid.data(), kMid.size());
    digits_end_ = static_cast<std::size_t>(at - buf_);
  }
  // False when every digit was 9: the number needs one more, and write makes room.
  bool countUp() {
    // Goes from the last digit to the left: 199 becomes 190, then 100, then 200. The number of
    // digits is unchanged, so the tail behind them can stay where it is.
    for (std::size_t i = digits_end_; i > kOpen.size(); --i) {
      char& d = buf_[i - 1];
      if (d != '9') {
        ++d;
        return true;
      }
      d = '0';
    }
    return false;
  }

  // The longest head takes 10 + 20 + 8 = 38 bytes.
  char buf_[48];
  std::size_t digits_end_ = 0;
  std::int64_t number_ = -2;  // no line yet: the first line is written, not counted up
};

}  // namespace

// Brings scope entries into the one form that the lookups below compare against with plain
// equality. It has to run before a kernel uses the scope, which NewCoderKernel sees to.
std::vector<CoderScopeEntry> normalizeCoderScope(std::vector<CoderScopeEntry> scope) {
  for (auto& entry : scope) {
    entry.Path = cleanRelPath(entry.Path);
    entry.From = cleanRelPath(entry.From);
    entry.To = cleanRelPath(entry.To);
    entry.Kind = core::asciiLower(core::trim(entry.Kind));
    if (entry.Kind.empty()) entry.Kind = "existing";
    // Defaults fill in for an empty list alone; an explicit list is not added to. A "move" or
    // "directory" entry without operations gets none and so allows nothing, while an unknown kind
    // is treated like "existing".
    if (entry.Ops.empty()) {
      if (entry.Kind == "new") {
        entry.Ops = {"create", "edit"};
      } else if (entry.Kind != "move" && entry.Kind != "directory") {
        entry.Ops = {"read", "edit"};
      }
    }
    entry.Ops = lowerTrimmed(entry.Ops);
  }
  return scope;
}

// Stores its parts and no more. NewCoderKernel fills in git_ and registers the handlers
// afterwards.
CoderKernel::CoderKernel(std::unique_ptr<BaseKernel> base, CoderInit init, CoderOptions options)
    : base_(std::move(base)), init_(std::move(init)), options_(std::move(options)) {}

// Opens the root anew for each call that needs it. Callers then name files by the Beneath part of
// the resolved path, relative to this handle, and not by an absolute path.
std::expected<WorktreeDir, KernelError> CoderKernel::openWorktree(const ResolvedPath& path) const {
  auto dir = WorktreeDir::Open(path.Root, {.before_open = options_.BeforeOpen});
  if (!dir) {
    return std::unexpected(KernelError{.Code = "invalid_root",
                                       .Message = "failed to resolve worktree root",
                                       .Details = OJson(dir.error().text)});
  }
  return std::move(*dir);
}

// Sets both values outright instead of adding to them, so bytes consumed before the call are
// forgotten, and an empty completion clears an accepted one.
void CoderKernel::Restore(std::int64_t consumed_bytes,
                          std::optional<CoderCompletionResult> completion) {
  consumed_bytes_ = consumed_bytes;
  completion_ = std::move(completion);
}

PathResult CoderKernel::resolveExistingPath(std::string_view path) const {
  // The namespace is needed: the bare name would find this member function, which hides the free
  // one.
  return runtime::resolveExistingPath(init_.RootDir, path);
}

PathResult CoderKernel::resolveNewPath(std::string_view path) const {
  return runtime::resolveNewPath(init_.RootDir, path);
}

// Matches the cleaned path exactly, so an entry for a directory does not cover the files in it. If
// two entries name the same path, the first counts and the other's operations are not seen. The
// pointer refers into init_.Scope, and null means the path is out of scope.
const CoderScopeEntry* CoderKernel::scopeEntry(std::string_view path) const {
  std::string clean = cleanRelPath(path);
  for (const auto& entry : init_.Scope) {
    if (entry.Path == clean) return &entry;
  }
  return nullptr;
}

// A path without an entry gives an empty kind and no operations.
std::pair<std::string, std::vector<std::string>> CoderKernel::scopeOpsForPath(
    std::string_view path) const {
  const CoderScopeEntry* entry = scopeEntry(path);
  if (entry == nullptr) return {};
  return {entry->Kind, entry->Ops};
}

bool CoderKernel::hasPathOp(std::string_view path, std::string_view op) const {
  const CoderScopeEntry* entry = scopeEntry(path);
  return entry != nullptr && containsOp(entry->Ops, op);
}

bool CoderKernel::hasKindOp(std::string_view path, std::string_view kind,
                            std::string_view op) const {
  const CoderScopeEntry* entry = scopeEntry(path);
  return entry != nullptr && entry->Kind == kind && containsOp(entry->Ops, op);
}

PathResult CoderKernel::resolveExistingPathParam(const JsonValue& raw,
                                                 std::string_view type_name) const {
  std::string path;
  if (auto err =
          decodeParams(raw, type_name, [&](core::ObjectDecoder& d) { d.field("path", path); })) {
    return std::unexpected(*err);
  }
  return resolveExistingPath(path);
}

// One entry has to match both ends as well as the operation. Unlike scopeEntry this looks through
// the whole scope, so one source may have several allowed targets.
bool CoderKernel::hasMoveOp(std::string_view from, std::string_view to) const {
  std::string f = cleanRelPath(from);
  std::string t = cleanRelPath(to);
  return std::any_of(init_.Scope.begin(), init_.Scope.end(), [&](const CoderScopeEntry& e) {
    return e.Kind == "move" && e.From == f && e.To == t && containsOp(e.Ops, "move");
  });
}

HandlerResult CoderKernel::budgetResult(OJson result) {
  return budgetResult(JsonValue::withText(std::move(result)));
}

// Charges an answer by the size of its encoded text. One that does not fit is replaced by an error
// and costs nothing, so a smaller request can still succeed afterwards. Any remaining_bytes inside
// the answer was written before this charge and is therefore the balance without it.
HandlerResult CoderKernel::budgetResult(JsonValue value) {
  // The text counted here is the one the answer and the memory use.
  value = JsonValue::withText(std::move(value));
  auto needed = static_cast<std::int64_t>(value.encodedText()->size());
  std::int64_t remaining = remainingBudget();
  // An exact fit passes: with 100 bytes left, an answer of 100 bytes leaves 0.
  if (remaining < needed) {
    return kernelFail("io_budget_exhausted",
                      "coder kernel IO budget exhausted; Ventrel should start a new sub-session",
                      sortedObject({{"remaining_bytes", remaining}, {"needed_bytes", needed}}));
  }
  consumed_bytes_ += needed;
  return value;
}

void CoderKernel::registerHandlers() {
  base_->RegisterBaseHandlers();
  // Wraps a member function as a handler. The handlers keep this, so the kernel has to stay at one
  // address; it is made on the heap and handed out by pointer.
  auto add = [this](std::string_view method, HandlerResult (CoderKernel::*fn)(const JsonValue&)) {
    base_->Register(method, [this, fn](const JsonValue& raw) { return (this->*fn)(raw); });
  };
  add("list_scope", &CoderKernel::listScope);
  add("file_info", &CoderKernel::fileInfo);
  add("list_dir", &CoderKernel::listDir);
  // Registered with the call's context, unlike the handlers added through add, because grep and
  // diff wait for a child process that has to stop when the call ends.
  base_->Register("grep_repo", [this](const core::Context& call, const JsonValue& raw) {
    return grepRepo(call, raw);
  });
  add("read_file", &CoderKernel::readFile);
  base_->Register("read_diff", [this](const core::Context& call, const JsonValue& raw) {
    return readDiff(call, raw);
  });
  add("replace_lines", &CoderKernel::replaceLines);
  add("insert_lines", &CoderKernel::insertLines);
  add("delete_lines", &CoderKernel::deleteLines);
  add("create_file", &CoderKernel::createFile);
  add("delete_file", &CoderKernel::deleteFile);
  add("move_file", &CoderKernel::moveFile);
  add("delete_empty_dir", &CoderKernel::deleteEmptyDir);
  add("submit_complete", &CoderKernel::submitComplete);
}

// The consumed and remaining bytes are those before this answer is charged. The completion state
// is null until a decision has been accepted.
HandlerResult CoderKernel::listScope(const JsonValue&) {
  return budgetResult(sortedObject({
      {"task_id", init_.TaskID},
      {"task_title", init_.TaskTitle},
      {"task_branch", init_.TaskBranch},
      {"worktree", init_.Worktree},
      {"scope", toJson(init_.Scope)},
      {"io_budget_bytes", init_.IOBudgetBytes},
      {"consumed_bytes", consumed_bytes_},
      {"remaining_bytes", remainingBudget()},
      {"completion_state", completion_ ? toJson(*completion_) : OJson(nullptr)},
  }));
}

HandlerResult CoderKernel::fileInfo(const JsonValue& raw) {
  auto p = resolveExistingPathParam(raw, "fileInfoParams");
  if (!p) return std::unexpected(p.error());
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  auto st = dir->stat(p->Beneath);
  if (!st) {
    // A missing path is an ordinary answer and is charged like one. It reports no operations,
    // whatever the scope says about it. Other stat failures, and paths that lead outside, remain
    // errors.
    if (!st.error().escape && st.error().err == ENOENT) {
      return budgetResult(sortedObject({{"path", p->Rel},
                                        {"kind", "missing"},
                                        {"write_scope", false},
                                        {"ops", OJson::array()}}));
    }
    return std::unexpected(fileError(st.error(), "file_info_failed", "failed to stat path"));
  }
  const CoderScopeEntry* entry = scopeEntry(p->Rel);
  std::vector<std::string> ops = entry ? entry->Ops : std::vector<std::string>{};
  // Everything that is not a directory is reported as "file", devices and pipes included.
  bool directory = S_ISDIR(st->st_mode);
  std::vector<std::pair<std::string, OJson>> members = {
      {"path", p->Rel},
      {"kind", directory ? "directory" : "file"},
      {"size_bytes", static_cast<std::int64_t>(st->st_size)},
      {"write_scope", !ops.empty()},
      {"ops", listOrNull(ops)}};
  if (!directory) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. If the open fails, the file is reported
    // as not readable as text and the call still succeeds.
    auto fd = dir->open(p->Beneath, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    bool text = fd && fileLooksText(fd->get());
    members.emplace_back("text_readable", text);
    // Line count and summary appear for text files only, so a caller has to allow for the keys
    // being absent.
    if (text) {
      TextLineStats stats = textLineCountAndSummary(fd->get());
      members.emplace_back("line_count", stats.line_count);
      if (stats.summary) members.emplace_back("vntrl_summary", *stats.summary);
    }
  }
  return budgetResult(sortedObject(std::move(members)));
}

HandlerResult CoderKernel::listDir(const JsonValue& raw) {
  std::string path;
  std::int64_t max_entries = 0;
  if (auto err = decodeParams(raw, "listDirParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("max_entries", max_entries);
      })) {
    return std::unexpected(*err);
  }
  // A blank path means the root of the worktree.
  if (core::trimView(path).empty()) path = ".";
  max_entries = within(max_entries, kListDirMaxEntries, kListDirDefaultEntries);
  auto p = resolveExistingPath(path);
  if (!p) return std::unexpected(p.error());
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  auto entries = dir->list(p->Beneath);
  if (!entries) {
    return std::unexpected(
        fileError(entries.error(), "list_dir_failed", "failed to list directory"));
  }
  // Directories are read in no particular order. Sorting before the cut makes a shortened list the
  // first names in byte order, the same on each call.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  OJson list = OJson::array();
  for (const auto& e : *entries) {
    if (static_cast<std::int64_t>(list.size()) >= max_entries) break;
    list.push_back(sortedObject({{"name", e.name}, {"kind", e.directory ? "directory" : "file"}}));
  }
  // Truncated compares the full count with the limit: three entries under a limit of 2 set it,
  // exactly two do not.
  return budgetResult(
      sortedObject({{"path", p->Rel},
                    {"entries", std::move(list)},
                    {"truncated", static_cast<std::int64_t>(entries->size()) > max_entries},
                    {"remaining_bytes", remainingBudget()}}));
}

HandlerResult CoderKernel::readFile(const JsonValue& raw) {
  std::string path;
  std::int64_t start = 0, end = 0;
  if (auto err = decodeParams(raw, "readFileParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("start_line", start).field("end_line", end);
      })) {
    return std::unexpected(*err);
  }
  // Parameters that were not given stay 0 and are caught here, so a read without a range is
  // refused instead of returning the whole file.
  if (start < 1 || end < start) {
    return kernelFail("bounded_range_required", "read_file requires start_line and end_line");
  }
  if (end - start + 1 > kReadFileMaxLines) {
    return kernelFail("range_too_large", "read_file supports at most " +
                                             std::to_string(kReadFileMaxLines) + " lines per call");
  }
  auto p = resolveExistingPath(path);
  if (!p) return std::unexpected(p.error());
  auto dir = openWorktree(*p);
  if (!dir) return std::unexpected(dir.error());
  auto fd = dir->open(p->Beneath, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  // The code and message are left empty because fileError uses its own for an escape.
  if (!fd && fd.error().escape) return std::unexpected(fileError(fd.error(), "", ""));
  // A file that is missing or cannot be opened gets the same answer as a binary one.
  if (!fd || !fileLooksText(fd->get())) {
    return kernelFail("not_text_readable", "file is not safely readable as UTF-8 text");
  }
  // The result is written as text while the lines are read, exactly as encoding the object
  // {"end_line","lines":[{"line","text"}...] or null,"path","remaining_bytes","start_line",
  // "truncated"} would write it: 200 lines make no tree of 200 objects only to be encoded.
  using namespace std::string_view_literals;
  // Pointer and length, not two pointers: the iterator form of append goes through replace.
  auto append_int = [](std::string& out, std::int64_t v) {
    char buf[24];
    auto [end_at, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end_at - buf));
  };
  std::string text;
  // Room for the text, 32 bytes of framing per line and 256 for the rest. Escaping can make the
  // text longer, and then the string simply grows.
  text.reserve(static_cast<std::size_t>(kReadFileMaxBytes + 32 * kReadFileMaxLines + 256));
  text += R"({"end_line":)"sv;
  // The end that was asked for, even if the file has fewer lines.
  append_int(text, end);
  text += R"(,"lines":[)"sv;
  // The position right after the opening bracket. As long as the text ends here, no line has been
  // written, which tells the first line and an empty result apart from the rest.
  const std::size_t first_line_at = text.size();
  LineHead head;
  auto read = forEachLineInRange(
      fd->get(), start, end, kReadFileMaxBytes, [&](std::int64_t number, std::string_view line) {
        std::string_view h = head.of(number, text.size() == first_line_at);
        text.append(h.data(), h.size());
        core::appendEncodedString(text, line);
      });
  if (!read) {
    return kernelFail("read_file_failed", "failed to read file", OJson(read.error().message()));
  }
  if (text.size() == first_line_at) {
    // Takes the bracket back, so that null follows the colon directly.
    text.resize(first_line_at - 1);  // no lines: null, not []
    text += "null"sv;
  } else {
    text += "}]"sv;  // the last line's close
  }
  // The remaining keys follow in ascending order by hand. A new key has to go in its sorted place,
  // or the text would no longer equal the encoded object.
  text += R"(,"path":)"sv;
  core::appendEncodedString(text, p->Rel);
  text += R"(,"remaining_bytes":)"sv;
  append_int(text, remainingBudget());
  text += R"(,"start_line":)"sv;
  append_int(text, start);
  text += *read ? R"(,"truncated":true})"sv : R"(,"truncated":false})"sv;
  // The text is passed on as already encoded JSON, so the pieces above must add up to a complete
  // object. Its length is what budgetResult charges.
  return budgetResult(JsonValue::fromEncoded(std::move(text)));
}

HandlerResult CoderKernel::grepRepo(const core::Context& call, const JsonValue& raw) {
  std::string pattern;
  std::vector<std::string> paths;
  std::int64_t max_matches = 0;
  if (auto err = decodeParams(raw, "grepRepoParams", [&](core::ObjectDecoder& d) {
        d.field("pattern", pattern).field("paths", paths).field("max_matches", max_matches);
      })) {
    return std::unexpected(*err);
  }
  // Trimming is for this test alone; the pattern goes to rg with its spaces, since they can be
  // part of the search.
  if (core::trimView(pattern).empty()) return kernelFail("invalid_pattern", "pattern is required");
  max_matches = within(max_matches, kGrepMaxMatches, kGrepMaxMatches);
  // --with-filename: without it a search of a single file prints no path. --null ends each
  // path with a NUL, the one byte a file name cannot hold.
  std::vector<std::string> args = {"--line-number", "--no-heading", "--with-filename",
                                   "--null",        "--color",      "never",
                                   "--max-columns", "500",          "--",
                                   pattern};
  // Every path is resolved before rg starts, and the first bad one fails the whole call. The
  // relative form is passed on, as rg runs in the root and prints paths the way it was given them.
  for (const auto& path : paths) {
    auto p = resolveExistingPath(path);
    if (!p) return std::unexpected(p.error());
    args.push_back(p->Rel);
  }
  auto run = runGrep(call, init_.RootDir, std::move(args), max_matches);
  if (!run) {
    return kernelFail("grep_failed", "failed to start rg", OJson(run.error().message()));
  }
  if (run->result.cancelled) return std::unexpected(callEndedError(call));
  // rg exits with 1 when nothing matched, which is an empty answer and not an error. If there are
  // matches, they are returned despite a bad exit, which also covers the searcher that runGrep
  // killed at the limit.
  if (run->matches.empty() && !run->result.ok() && run->result.exit_code != 1) {
    return kernelFail("grep_failed", "rg failed", OJson(core::trim(run->stderr_text)));
  }
  // Also true when the search ended by itself with exactly max_matches lines.
  bool truncated = static_cast<std::int64_t>(run->matches.size()) == max_matches;
  OJson out = OJson::object();  // ascending key order, the matches moved in
  out["matches"] = OJson(std::move(run->matches));
  out["remaining_bytes"] = remainingBudget();
  out["truncated"] = truncated;
  return budgetResult(std::move(out));
}

HandlerResult CoderKernel::readDiff(const core::Context& call, const JsonValue& raw) {
  std::vector<std::string> paths;
  std::int64_t max_bytes = 0;
  if (auto err = decodeParams(raw, "readDiffParams", [&](core::ObjectDecoder& d) {
        d.field("paths", paths).field("max_bytes", max_bytes);
      })) {
    return std::unexpected(*err);
  }
  max_bytes = within(max_bytes, kReadDiffMaxBytes, kReadDiffMaxBytes);
  // The repository is the one found when the kernel was made: the worktree's own .git file
  // and configuration hooks are not consulted, and no external program runs for the diff.
  std::vector<std::string> args = {
      "--no-pager", "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv",
      "--no-color", "--"};
  // The paths come after "--", so git takes none of them for an option or a revision. Without
  // paths the diff covers the whole worktree.
  for (const auto& path : paths) {
    auto p = resolveExistingPath(path);
    if (!p) return std::unexpected(p.error());
    args.push_back(p->Rel);
  }
  // The location was looked up once, so a repository created after the kernel was made is not
  // picked up.
  if (git_.Dir.empty()) {
    return kernelFail("read_diff_failed", "git diff failed",
                      OJson("the worktree had no git repository when the kernel started"));
  }
  core::Command cmd{.program = "git", .args = std::move(args), .dir = init_.RootDir};
  // GIT_DIR and GIT_WORK_TREE fix the repository, so git does not search for one from the working
  // directory. With optional locks off, a diff does not take the index lock merely to refresh it
  // and get in the way of another git command.
  cmd.env = {{"GIT_DIR", git_.Dir}, {"GIT_WORK_TREE", git_.WorkTree}, {"GIT_OPTIONAL_LOCKS", "0"}};
  // If inherited, these variables would point git at another index or object store, or bring in
  // extra configuration or a diff program.
  cmd.unset_env = {"GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                   "GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF"};
  auto res = runDiff(call, std::move(cmd), max_bytes);
  if (!res) return kernelFail("read_diff_failed", "git diff failed", OJson(res.error().message()));
  if (res->result.cancelled) return std::unexpected(callEndedError(call));
  // Must come before the check of the exit status: a git killed at the limit has not ended well,
  // and the caller would be told that git failed instead of to ask for less.
  if (res->over) {
    // Reading stopped one byte past the cap, so the size reported is that lower bound.
    return kernelFail("diff_too_large", "diff exceeds max_bytes; request narrower paths",
                      sortedObject({{"bytes", static_cast<std::int64_t>(res->output.size())},
                                    {"max_bytes", max_bytes}}));
  }
  if (!res->result.ok()) {
    return kernelFail("read_diff_failed", "git diff failed", OJson(res->result.error().message()));
  }
  // The size of the diff itself. The charge is higher, because it counts the encoded answer with
  // its escapes and other keys.
  auto bytes = static_cast<std::int64_t>(res->output.size());
  OJson out = OJson::object();  // ascending key order, the diff moved in
  out["bytes"] = bytes;
  out["diff"] = std::move(res->output);
  out["remaining_bytes"] = remainingBudget();
  return budgetResult(std::move(out));
}

namespace {

// The repository of a worktree, asked of git once when the kernel is made. Empty members when
// root is in no repository.
CoderGitLocation locateGit(const std::string& root) {
  core::Command cmd{
      .program = "git",
      .args = {"-c", "core.fsmonitor=false", "rev-parse", "--absolute-git-dir", "--show-toplevel"},
      .dir = root};
  cmd.combine_output = false;
  // With these inherited, git would describe the repository they name and not the one around root.
  cmd.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_PARAMETERS"};
  auto res = core::runProcess(core::Context().WithTimeout(kLocateGitTimeout), std::move(cmd));
  // A failed start, an error or a timeout gives an empty location. The kernel is made all the
  // same, and readDiff alone reports the lack of a repository.
  if (!res || !res->ok()) return {};
  auto lines = core::split(core::trim(res->output), "\n");
  // git prints one line per question in the order asked: first the git directory, then the top of
  // the worktree. Any other number of lines, as from a path containing a line feed, is not
  // interpreted.
  if (lines.size() != 2) return {};
  return CoderGitLocation{.Dir = std::string(lines[0]), .WorkTree = std::string(lines[1])};
}

}  // namespace

// Turns the given settings into complete ones before anything depends on them. A blank root, or a
// failure to make it absolute or to create the base kernel, ends in an error.
core::Result<std::unique_ptr<CoderKernel>> NewCoderKernel(CoderInit init, CoderOptions options) {
  std::string root = core::trim(init.RootDir);
  if (root.empty()) return core::fail("coder kernel rootDir is required");
  auto abs = core::absPath(root);
  if (!abs) return std::unexpected(abs.error());
  init.RootDir = *abs;
  if (core::trimView(init.Worktree).empty()) init.Worktree = *abs;
  init.Scope = normalizeCoderScope(std::move(init.Scope));
  // Zero and negative budgets mean the default, so the smallest budget that can be set is one
  // byte.
  if (init.IOBudgetBytes <= 0) init.IOBudgetBytes = kDefaultCoderIOBudgetBytes;
  auto base = NewBaseKernel(std::string(kRoleCoder), *abs, KernelMemoryState{});
  if (!base) return std::unexpected(base.error());
  // The lack of openat2 support is logged and does not stop the kernel from being made.
  if (!beneathSupported()) {
    core::logLine("coder kernel: openat2 with RESOLVE_BENEATH is unavailable; file operations in " +
                  *abs + " rely on the path checks alone");
  }
  auto kernel =
      std::make_unique<CoderKernel>(std::move(*base), std::move(init), std::move(options));
  // Set before the handlers are registered, so that no read_diff call can find the location still
  // unset.
  kernel->git_ = locateGit(*abs);
  kernel->registerHandlers();
  return kernel;
}

// Empty members are left out, except for kind. The keys go in as listed here, not in sorted order
// as in the handlers' own objects.
OJson toJson(const CoderScopeEntry& entry) {
  OJson out = OJson::object();
  if (!entry.Path.empty()) out["path"] = entry.Path;
  out["kind"] = entry.Kind;
  if (!entry.Ops.empty()) out["ops"] = entry.Ops;
  if (!entry.From.empty()) out["from"] = entry.From;
  if (!entry.To.empty()) out["to"] = entry.To;
  return out;
}

OJson toJson(const std::vector<CoderScopeEntry>& scope) {
  OJson out = OJson::array();
  for (const auto& entry : scope) out.push_back(toJson(entry));
  return out;
}

// An empty commit message is left out, as a failed decision may have none.
OJson toJson(const CoderCompletionResult& completion) {
  OJson out = OJson::object();
  out["status"] = completion.Status;
  out["summary"] = completion.Summary;
  if (!completion.CommitMessage.empty()) out["commit_message"] = completion.CommitMessage;
  return out;
}

// Takes the members as they are, without cleaning paths or filling in operations;
// normalizeCoderScope does that when a kernel is made.
core::Result<CoderScopeEntry> decodeCoderScopeEntry(const OJson& value) {
  CoderScopeEntry entry;
  core::ObjectDecoder d(value, "CoderScopeEntry");
  d.field("path", entry.Path)
      .field("kind", entry.Kind)
      .field("ops", entry.Ops)
      .field("from", entry.From)
      .field("to", entry.To);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return entry;
}

// Null counts as an empty scope. The first bad element fails the whole list, so a caller does not
// get a scope with entries silently missing.
core::Result<std::vector<CoderScopeEntry>> decodeCoderScope(const OJson& value) {
  std::vector<CoderScopeEntry> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return core::fail("scope must be an array, got " + std::string(core::jsonTypeName(value)));
  }
  for (const auto& item : value) {
    auto entry = decodeCoderScopeEntry(item);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Decodes without judging the values: the rules of submit_complete, such as the allowed statuses,
// are not applied here.
core::Result<CoderCompletionResult> decodeCoderCompletionResult(const OJson& value) {
  CoderCompletionResult out;
  core::ObjectDecoder d(value, "CoderCompletionResult");
  d.field("status", out.Status)
      .field("summary", out.Summary)
      .field("commit_message", out.CommitMessage);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace vexa::runtime
