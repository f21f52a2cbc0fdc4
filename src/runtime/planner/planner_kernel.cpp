/*
 * Answers the planning agent's requests about a repository and gathers the actions it proposes
 * until it submits its plan. NewPlannerKernel builds a base kernel that dispatches requests, fills
 * the state from the init data and registers the handlers, which then run under one mutex guarding
 * the session's state. Actions are queued, not carried out: submit_complete saves the files they
 * plan and publishes a result, and when nothing is queued it first asks for a submit_bool answer.
 * File reads are checked against the repo tree and again on disk after links are resolved. The
 * field tables near the end convert the planner's types to JSON and, where a decode function
 * exists, back.
 */
#include "runtime/planner/planner_kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/fd.h"
#include "core/field_table.h"
#include "core/files.h"
#include "core/text.h"
#include "runtime/coder/coder_paths.h"
#include "runtime/kernel/internal/state_json.h"

namespace vexa::runtime {
namespace {

using core::Json;
using core::OJson;

// Sent as the message of the confirmation_required error, so the agent learns its next call from
// this text. The meaning given for true and false must stay in step with submitBool.
constexpr std::string_view kConfirmationMessage =
    "no planner action was taken. Finishing now will end this planning task and let the "
    "scheduler create a later planning task. If you want to finish now, call "
    "submit_bool(true). If you want to continue planning in this session, call "
    "submit_bool(false).";
constexpr std::string_view kResumedMessage =
    "planning resumed; continue researching and create actions before finishing, or submit "
    "completion again later if you still want to end without actions";

// Plain text replacement, not printf: with index 2, "scope_files[%d] must be an object" becomes
// "scope_files[2] must be an object".
std::string fmtIndex(std::string_view format, std::int64_t index) {
  return core::replaceAll(format, "%d", std::to_string(index));
}

std::unexpected<KernelError> invalidCompletion(std::string message) {
  return kernelFail("invalid_completion", std::move(message));
}

// Starts from an array, so an empty vector is written as [] and not as null. The toJson overload
// is picked by the element type.
template <typename T>
OJson listJson(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const T& item : items) out.push_back(toJson(item));
  return out;
}

// Compares whole elements, so "a..b" or "..x" does not count and only an element that is exactly
// two dots does.
bool hasDotDotElement(std::string_view path) {
  for (const std::string& element : core::split(path, "/")) {
    if (element == "..") return true;
  }
  return false;
}

struct Confined {
  std::string real;     // the file's path with every link resolved
  std::string beneath;  // the same below the resolved root
};

// Where rel, joined to root, leads when it stays inside root after every symbolic link is
// resolved; nullopt when it leads outside. An error when either cannot be resolved.
core::Result<std::optional<Confined>> confinedPath(const std::string& root,
                                                   const std::string& rel) {
  auto abs_root = core::absPath(root);
  if (!abs_root) return std::unexpected(abs_root.error());
  auto real_root = core::resolveSymlinks(*abs_root);
  if (!real_root) return std::unexpected(real_root.error());
  // The root's own links are resolved on both sides, so a root that is itself reached through a
  // link still compares as a prefix of its files.
  auto real = core::resolveSymlinks(core::joinPath(*abs_root, rel));
  if (!real) return std::unexpected(real.error());
  const std::string& base = *real_root;
  // The character after the root must be a slash, or the root /srv/app would also accept
  // /srv/app2/x. The root "/" already ends in its slash, so there the prefix test is enough.
  bool inside =
      *real == base || (real->starts_with(base) && (base == "/" || (*real)[base.size()] == '/'));
  // Leading outside is a value and not an error, which lets readFile answer not_found here and
  // read_failed when a path cannot be resolved.
  if (!inside) return std::optional<Confined>();
  // For the root /srv/app and the file /srv/app/a/b this gives a/b, skipping the slash after the
  // root. Under the root "/" only that one character is removed.
  std::string below = *real == base ? "." : real->substr(base == "/" ? 1 : base.size() + 1);
  return std::optional<Confined>(Confined{.real = *real, .beneath = std::move(below)});
}

// The content of the file at path (its links already resolved); nullopt when it is not a
// regular file. That is checked before it is opened, and again on what was opened without
// blocking in case it was swapped since: a FIFO waits for a writer and a device may act on
// being opened.
core::Result<std::optional<std::string>> readRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(core::errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK keeps the open of a FIFO from waiting, and O_NOFOLLOW makes it fail if the last
  // element has become a link. O_NOCTTY keeps a terminal from becoming the controlling one, and
  // O_CLOEXEC closes the descriptor when another program is executed.
  core::UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return std::unexpected(core::errnoError("open " + path, errno));
  // Looks at the opened descriptor and not at the path, so the type checked is that of the very
  // file read below.
  if (::fstat(fd, &st) != 0) return std::unexpected(core::errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = core::readOpenFile(fd, path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Only stores the parts. The kernel can serve requests once applyInit and registerHandlers have
// run, which NewPlannerKernel does before handing it out.
PlannerKernel::PlannerKernel(std::unique_ptr<BaseKernel> base, runtime::RepoState repo)
    : base_(std::move(base)), repo_(std::move(repo)) {}

// Fails when the root is blank, the repo state cannot be obtained or the base kernel cannot be
// built.
core::Result<std::unique_ptr<PlannerKernel>> NewPlannerKernel(const core::Context& ctx,
                                                              const PlannerInit& init) {
  std::string root = core::trim(init.RootDir);
  if (root.empty()) return core::fail("planner kernel rootDir is required");
  auto repo = ensureRepoState(ctx, root);
  if (!repo) return std::unexpected(repo.error());
  auto base = NewBaseKernel(std::string(kRolePlanner), root, init.Memory);
  if (!base) return std::unexpected(base.error());
  std::unique_ptr<PlannerKernel> kernel(new PlannerKernel(std::move(*base), std::move(*repo)));
  // No lock is needed, since nobody else has the kernel yet. The handlers capture its address, and
  // returning the unique_ptr moves only the pointer, so that address stays valid.
  kernel->applyInit(init);
  kernel->registerHandlers();
  return kernel;
}

void PlannerKernel::applyInit(const PlannerInit& init) {
  state_.DesignDocs = init.DesignDocs;
  state_.ActiveTasks = init.ActiveTasks;
  state_.ActiveWorkstreams = init.ActiveWorkstreams;
  state_.LoopEvents = init.LoopEvents;
  state_.Notes = core::trim(init.Notes);
  state_.LastFailure = core::trim(init.LastFailure);
  state_.AllowWorkstreams = init.AllowWorkstreams;
  state_.RepoTree = repoTreeFromState(base_->RootDir(), repo_);
}

// Begins a new session on the same kernel: queued actions, candidates, an open confirmation and
// the last result are all dropped, so candidate ids start at 0 again.
void PlannerKernel::UpdateState(const PlannerInit& init) {
  std::lock_guard lock(call_mu_);
  applyInit(init);
  completionActions.clear();
  candidateFiles.clear();
  pendingEmptyCompletion.reset();
  awaitingBool = false;
  completionResult.reset();
  // The memory is replaced only when a new one can be built from the init; otherwise the current
  // one stays in use.
  if (auto memory = NewKernelMemory(init.Memory)) base_->SetMemory(std::move(*memory));
}

// The lock is held for the whole request. Handlers therefore use the members directly and not
// State() or the other getters, which lock call_mu_ themselves.
Response PlannerKernel::Handle(const core::Context& ctx, const Request& request) {
  std::lock_guard lock(call_mu_);
  return base_->Handle(ctx, request);
}

void PlannerKernel::HandleThen(const core::Context& ctx, const Request& request,
                               const std::function<void(Response)>& answer) {
  std::unique_lock lock(call_mu_);
  // The answer runs unlocked: a host reads this kernel's completion from it.
  base_->HandleThen(ctx, request, [&](Response response) {
    // The response is complete at this point, so the callback needs none of the guarded state. It
    // refers to the local lock, so base_ has to call it on this thread and before its own
    // HandleThen returns.
    lock.unlock();
    answer(std::move(response));
    // Taken again because base_ resumes after the answer. Other requests may have run in between,
    // so state seen before the answer can be out of date. If answer throws, this line is skipped
    // and the unique_lock does not release a mutex it no longer holds.
    lock.lock();
  });
}

// Returns a copy made under the lock, as the other getters here do, so later requests do not
// change what the caller holds.
PlannerState PlannerKernel::State() const {
  std::lock_guard lock(call_mu_);
  return state_;
}

// Empty until completeWith has run, and emptied again by UpdateState.
std::optional<PlannerCompletionResult> PlannerKernel::CompletionResult() const {
  std::lock_guard lock(call_mu_);
  return completionResult;
}

KernelMemoryState PlannerKernel::MemoryState() const {
  std::lock_guard lock(call_mu_);
  return base_->MemoryState();
}

std::string PlannerKernel::MemoryPromptSection() const {
  std::lock_guard lock(call_mu_);
  return base_->MemoryPromptSection();
}

runtime::RepoState PlannerKernel::RepoState() const {
  std::lock_guard lock(call_mu_);
  return repo_;
}

void PlannerKernel::registerHandlers() {
  BaseKernel& b = *base_;
  b.RegisterBaseHandlers();
  // Handlers run under call_mu_, taken by Handle.
  b.Register("get_state_overview", [this](const JsonValue&) { return stateOverview(); });
  b.Register("list_design_docs", [this](const JsonValue&) -> HandlerResult {
    OJson out = OJson::object();
    // A default OJson is null, so an empty list is sent as null here and in list_candidate_files.
    // The lists of tasks, workstreams and loop events are sent as [] when empty.
    out["items"] = state_.DesignDocs.empty() ? OJson() : OJson(state_.DesignDocs);
    return out;
  });
  b.Register("list_active_tasks", [this](const JsonValue&) -> HandlerResult {
    return OJson{{"items", listJson(state_.ActiveTasks)}};
  });
  b.Register("list_active_workstreams", [this](const JsonValue&) -> HandlerResult {
    // With workstreams turned off the agent sees an empty list and not an error, whereas queueing
    // a workstream action then fails with "disabled".
    if (!state_.AllowWorkstreams) return OJson{{"items", OJson::array()}};
    return OJson{{"items", listJson(state_.ActiveWorkstreams)}};
  });
  b.Register("read_loop_events", [this](const JsonValue&) -> HandlerResult {
    return OJson{{"items", listJson(state_.LoopEvents)}};
  });
  b.Register("list_repo_tree", [this](const JsonValue&) -> HandlerResult {
    // Relies on the tree having a node named "." for the root: at() throws when the key is
    // missing. stateOverview depends on the same node.
    return toJson(state_.RepoTree.Nodes.at("."));
  });
  b.Register("expand_tree_node", [this](const JsonValue& raw) { return expandTreeNode(raw); });
  b.Register("get_file_summary", [this](const JsonValue& raw) { return fileSummary(raw); });
  b.Register("read_file", [this](const JsonValue& raw) { return readFile(raw); });
  b.Register("add_candidate_file", [this](const JsonValue& raw) { return addCandidateFile(raw); });
  b.Register("list_candidate_files", [this](const JsonValue&) -> HandlerResult {
    OJson out = OJson::object();
    out["items"] = candidateFiles.empty() ? OJson() : listJson(candidateFiles);
    return out;
  });
  b.Register("clear_candidate_files", [this](const JsonValue&) -> HandlerResult {
    candidateFiles.clear();
    OJson out = OJson::object();
    out["cleared"] = true;
    out["items"] = OJson::array();
    return out;
  });
  // Each handler keeps its own copy of the string_view. That is enough because it points at a
  // string literal, which lives as long as the program.
  for (std::string_view type : {"create_workstream", "create_task", "cancel_task",
                                "cancel_workstream", "report_progress", "no_action"}) {
    b.Register(type, [this, type](const JsonValue& raw) { return queueAction(type, raw); });
  }
  b.Register("submit_complete", [this](const JsonValue& raw) { return submitComplete(raw); });
  b.Register("submit_bool", [this](const JsonValue& raw) { return submitBool(raw); });
}

HandlerResult PlannerKernel::stateOverview() const {
  OJson children = OJson::array();
  for (const std::string& child : state_.RepoTree.Nodes.at(".").Children) children.push_back(child);
  OJson out = OJson::object();
  out["active_task_count"] = state_.ActiveTasks.size();
  out["allow_workstreams"] = state_.AllowWorkstreams;
  out["candidate_file_count"] = candidateFiles.size();
  out["design_doc_count"] = state_.DesignDocs.size();
  out["last_failure"] = state_.LastFailure;
  out["loop_event_count"] = state_.LoopEvents.size();
  out["memory_counts"] = base_->Memory().Counts();
  // The init's notes go out under this key, while completeWith returns the same text as "notes".
  out["next_session_plan"] = state_.Notes;
  out["repo_root_children"] = std::move(children);
  out["role"] = kRolePlanner;
  out["workstream_count"] = state_.ActiveWorkstreams.size();
  return out;
}

// Fills params for the caller and finds the node they name. The pointer leads into
// state_.RepoTree, which applyInit and submitComplete replace, so it may be used only while the
// current request holds call_mu_.
std::expected<const RepoNode*, KernelError> PlannerKernel::lookupNode(const JsonValue& raw,
                                                                      NodeParams& params) const {
  if (auto err = decodeParams(raw, "plannerNodeParams", [&](core::ObjectDecoder& d) {
        d.field("path", params.path)
            .field("start_line", params.start_line)
            .field("end_line", params.end_line);
      })) {
    return std::unexpected(*err);
  }
  // Nodes are looked up by normalized path, and the error quotes that form, which can differ from
  // what the agent sent.
  std::string normal = normalizeRepoNodePath(params.path);
  auto it = state_.RepoTree.Nodes.find(normal);
  if (it == state_.RepoTree.Nodes.end()) {
    return kernelFail("not_found", "repo node " + core::quote(normal) + " not found");
  }
  return &it->second;
}

HandlerResult PlannerKernel::expandTreeNode(const JsonValue& raw) const {
  NodeParams p;
  auto node = lookupNode(raw, p);
  if (!node) return std::unexpected(node.error());
  OJson children = OJson::array();
  for (const std::string& child : (*node)->Children) {
    // Children are stored as keys into the same map; one without a node is left out and does not
    // fail the request.
    if (auto it = state_.RepoTree.Nodes.find(child); it != state_.RepoTree.Nodes.end()) {
      children.push_back(toJson(it->second));
    }
  }
  OJson out = OJson::object();
  out["children"] = std::move(children);
  out["node"] = toJson(**node);
  return out;
}

// Unlike readFile this has no check of the kind, so it answers for directories as well, and it
// takes the summary from the tree without opening the file.
HandlerResult PlannerKernel::fileSummary(const JsonValue& raw) const {
  NodeParams p;
  auto node = lookupNode(raw, p);
  if (!node) return std::unexpected(node.error());
  OJson out = OJson::object();
  out["kind"] = (*node)->Kind;
  out["path"] = (*node)->Path;
  out["summary"] = (*node)->Summary;
  return out;
}

// The checks go from the name to the disk: node kind, ".." elements, .git elements, resolved
// links, .git again, then the file type. A node may stand for a planned file that is not on disk
// yet, and such a read ends in read_failed.
HandlerResult PlannerKernel::readFile(const JsonValue& raw) const {
  NodeParams p;
  auto node = lookupNode(raw, p);
  if (!node) return std::unexpected(node.error());
  const RepoNode& n = **node;
  if (n.Kind != "file") {
    return kernelFail("invalid_node", "repo node " + core::quote(n.Path) + " is not a file");
  }
  auto notFound = [&] {
    return kernelFail("not_found", "repo node " + core::quote(n.Path) + " not found");
  };
  // Gives the same answer as a path whose links lead outside the root.
  if (hasDotDotElement(n.Path)) return notFound();
  auto gitDenied = [&] {
    return kernelFail("git_path_denied",
                      "repo node " + core::quote(n.Path) + " has a .git element");
  };
  if (hasGitElement(n.Path)) return gitDenied();
  auto readFailed = [&](const core::Error& err) {
    return kernelFail("read_failed", "failed reading " + core::quote(n.Path), OJson(err.message()));
  };
  auto real = confinedPath(base_->RootDir(), n.Path);
  if (!real) return readFailed(real.error());
  if (!*real) return notFound();
  // The earlier check sees just the requested name. If docs/x is a link to .git/config, the .git
  // element appears only after resolving. The part below the root is tested, so a .git element in
  // the path of the root itself does not block reads.
  if (hasGitElement((*real)->beneath)) return gitDenied();
  auto text = readRegularFile((*real)->real);
  if (!text) return readFailed(text.error());
  // The outer result holds a read error and the inner optional is empty for anything but a regular
  // file, hence the two tests.
  if (!*text) {
    return kernelFail("not_regular_file",
                      "repo node " + core::quote(n.Path) + " is not a regular file");
  }
  OJson out = OJson::object();
  out["content"] = excerptLines(**text, p.start_line, p.end_line);
  out["path"] = n.Path;
  out["summary"] = n.Summary;
  return out;
}

// Adding the same path and kind again returns the candidate already listed. An existing file has
// to be a file node of the tree, while a new one is not compared with the tree at all.
HandlerResult PlannerKernel::addCandidateFile(const JsonValue& raw) {
  std::string path, kind;
  if (auto err = decodeParams(raw, "addCandidateFileParams", [&](core::ObjectDecoder& d) {
        d.field("path", path).field("kind", kind);
      })) {
    return std::unexpected(*err);
  }
  kind = core::trim(kind);
  if (kind != "existing" && kind != "new") {
    return kernelFail("invalid_params", "kind must be existing or new");
  }
  std::string normal = normalizeRepoNodePath(path);
  if (kind == "existing") {
    auto it = state_.RepoTree.Nodes.find(normal);
    if (it == state_.RepoTree.Nodes.end() || it->second.Kind != "file") {
      return kernelFail("not_found",
                        "existing candidate file " + core::quote(normal) + " not found");
    }
  }
  // Path and kind must both match, so one path can be listed twice, once as existing and once as
  // new.
  const plannerCandidateFile* candidate = nullptr;
  for (const plannerCandidateFile& c : candidateFiles) {
    if (c.Path == normal && c.Kind == kind) {
      candidate = &c;
      break;
    }
  }
  if (candidate == nullptr) {
    // The id is the entry's position, and scopeFilesFromCandidateIDs uses it directly as an index.
    // Entries may therefore be appended or all cleared together, but not removed one by one or
    // reordered.
    candidateFiles.push_back(
        {.ID = static_cast<std::int64_t>(candidateFiles.size()), .Path = normal, .Kind = kind});
    // Taken after push_back, since growing the vector can move its elements.
    candidate = &candidateFiles.back();
  }
  OJson out = OJson::object();
  out["candidate"] = toJson(*candidate);
  out["candidate_id"] = candidate->ID;
  out["items"] = listJson(candidateFiles);
  return out;
}

HandlerResult PlannerKernel::queueAction(std::string_view type, const JsonValue& raw) {
  if ((type == "create_workstream" || type == "cancel_workstream") && !state_.AllowWorkstreams) {
    return kernelFail("disabled", "workstreams are disabled for this project");
  }
  // Actions are maps of whatever the agent passed; they keep their members in key order.
  Json action = Json::object();
  // no_action ignores its params, whatever they are. For the other types null params give an empty
  // object, which create_task then refuses for lack of files.
  if (type != "no_action" && !raw.isNull()) {
    if (!raw->is_object()) {
      return kernelFail("invalid_params", "invalid params",
                        OJson(internal::typeMismatch(*raw, "plannerAction").message()));
    }
    action = Json(*raw);
  }
  // Only this type has its contents checked; the others are queued with whatever members they were
  // given.
  if (type == "create_task") {
    // A scope_files sent by the agent is used as it is, and files_list is then not looked at.
    // Otherwise the candidate ids become paths right here, so clearing the candidates later does
    // not affect a queued task. A missing files_list is passed on as null and refused by the
    // conversion.
    if (!action.contains("scope_files")) {
      OJson files_list = action.contains("files_list") ? OJson(action["files_list"]) : OJson();
      auto scope = scopeFilesFromCandidateIDs(files_list, candidateFiles);
      if (!scope) return std::unexpected(scope.error());
      action["scope_files"] = Json(*scope);
    }
    if (auto valid = validateScopedTask(OJson(action)); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Written last, so it replaces any type member the agent sent. no_action is queued as an object
  // with just this member, so a submit_complete after it finds a non-empty list and asks for no
  // confirmation.
  action["type"] = type;
  completionActions.emplace_back(action);
  OJson out = OJson::object();
  out["action_count"] = completionActions.size();
  out["queued"] = true;
  return out;
}

// The one place where a session ends with a result. It clears completionActions and
// pendingEmptyCompletion, so it takes summary and actions by value and callers move them out of
// those members beforehand. The notes in the result are the init's notes, trimmed.
HandlerResult PlannerKernel::completeWith(std::string summary, std::vector<JsonValue> actions) {
  state_.LastFailure.clear();
  candidateFiles.clear();
  completionActions.clear();
  pendingEmptyCompletion.reset();
  awaitingBool = false;
  completionResult = PlannerCompletionResult{.Summary = std::move(summary),
                                             .Notes = core::trim(state_.Notes),
                                             .Actions = std::move(actions)};
  OJson list = OJson::array();
  // The answer is built from completionResult because the arguments have been moved into it and no
  // longer hold their contents.
  for (const JsonValue& a : completionResult->Actions) list.push_back(*a);
  OJson out = OJson::object();
  out["accepted"] = true;
  out["action_count"] = completionResult->Actions.size();
  out["actions"] = std::move(list);
  out["notes"] = completionResult->Notes;
  out["summary"] = completionResult->Summary;
  return out;
}

HandlerResult PlannerKernel::submitComplete(const JsonValue& raw) {
  std::string summary;
  if (auto err = decodeParams(raw, "plannerSubmitCompleteParams",
                              [&](core::ObjectDecoder& d) { d.field("summary", summary); })) {
    return std::unexpected(*err);
  }
  summary = core::trim(summary);
  if (summary.empty()) return invalidCompletion("completion summary is required");

  // Nothing is queued, so the summary is set aside and the agent must decide through submit_bool.
  // The error return tells it that the session has not ended. Submitting again without actions
  // replaces the summary set aside before.
  if (completionActions.empty()) {
    pendingEmptyCompletion = PlannerCompletionResult{.Summary = summary, .Notes = state_.Notes};
    awaitingBool = true;
    return kernelFail("confirmation_required", std::string(kConfirmationMessage));
  }

  // Everything is checked and saved on a copy first, so a refusal leaves the pass untouched.
  runtime::RepoState repo = repo_;
  for (const JsonValue& action : completionActions) {
    if (!action->is_object() || action->value("type", "") != "create_task") continue;
    // Tasks were already validated when they were queued; this second pass is for the typed
    // entries it returns.
    auto scope = validateScopedTask(*action);
    if (!scope) return std::unexpected(scope.error());
    for (const plannerScopeEntry& entry : *scope) {
      // Entries of kind existing, move or directory change nothing in the saved state.
      if (entry.Kind != "new") continue;
      // Makes the planned file a node of the tree, so a later session can find it and name it as
      // an existing candidate.
      repo.upsert({.Path = normalizeRepoNodePath(entry.Path),
                   .Kind = "file",
                   .Summary = "Planned new file for scoped task: " + entry.Path});
    }
  }
  // The tree is built before saving and the members are replaced only once the save has succeeded.
  // When saving fails, the queued actions are still there and submit_complete can be called again.
  RepoTree tree = repoTreeFromState(base_->RootDir(), repo);
  if (auto saved = saveRepoState(base_->RootDir(), repo); !saved) {
    return kernelFail("state_persist_failed", "failed to persist repo state",
                      OJson(saved.error().message()));
  }
  repo_ = std::move(repo);
  state_.RepoTree = std::move(tree);
  std::vector<JsonValue> actions = std::move(completionActions);
  return completeWith(std::move(summary), std::move(actions));
}

HandlerResult PlannerKernel::submitBool(const JsonValue& raw) {
  if (!awaitingBool || !pendingEmptyCompletion) {
    return kernelFail("invalid_confirmation", "there is no pending boolean confirmation");
  }
  bool value = false;
  // Params that cannot be decoded leave the question open, so the agent can answer again.
  if (auto err = decodeParams(raw, "plannerSubmitBoolParams",
                              [&](core::ObjectDecoder& d) { d.field("value", value); })) {
    return std::unexpected(*err);
  }
  if (value) {
    std::string summary = std::move(pendingEmptyCompletion->Summary);
    return completeWith(std::move(summary), {});
  }
  // A false answer drops just the question; candidates and any queued actions stay.
  pendingEmptyCompletion.reset();
  awaitingBool = false;
  OJson out = OJson::object();
  out["accepted"] = false;
  out["message"] = kResumedMessage;
  out["resumed"] = true;
  return out;
}

// Turns candidate ids into scope entries with path and kind, in the order given. The first bad
// element ends the call with an error naming its index, and no partial list is returned.
std::expected<OJson, KernelError> scopeFilesFromCandidateIDs(
    const OJson& filesList, const std::vector<plannerCandidateFile>& candidates) {
  if (!filesList.is_array() || filesList.empty()) {
    return invalidCompletion("create_task requires non-empty files_list");
  }
  OJson out = OJson::array();
  std::int64_t index = 0;
  for (const OJson& element : filesList) {
    if (!element.is_number()) {
      return invalidCompletion(fmtIndex("files_list[%d] must be an integer candidate id", index));
    }
    // A fraction is cut toward zero and not refused, so 1.9 selects candidate 1.
    double id = std::trunc(element.get<double>());
    if (element.is_number_integer()) {
      // Integers beyond a double's precision keep their exact value.
      id = element.is_number_unsigned() ? static_cast<double>(element.get<std::uint64_t>())
                                        : static_cast<double>(element.get<std::int64_t>());
    }
    // Written as a negated comparison so that NaN is refused too. Passing this test also
    // guarantees that the index used below is in range.
    if (!(id >= 0) || id >= static_cast<double>(candidates.size())) {
      // This value is only for the message. Converting a double beyond the int64 range is
      // undefined, so the cast is limited to magnitudes under 9.2e18 and anything larger is shown
      // as the nearest end of the range: 1e300 appears as 9223372036854775807.
      std::int64_t shown = element.is_number_integer() && !element.is_number_unsigned()
                               ? element.get<std::int64_t>()
                           : std::fabs(id) < 9.2e18 ? static_cast<std::int64_t>(id)
                           : id < 0                 ? INT64_MIN
                                                    : INT64_MAX;
      return invalidCompletion("files_list[" + std::to_string(index) +
                               "] refers to unknown candidate id " + std::to_string(shown));
    }
    const plannerCandidateFile& c = candidates[static_cast<std::size_t>(id)];
    OJson entry = OJson::object();
    entry["path"] = c.Path;
    entry["kind"] = c.Kind;
    out.push_back(std::move(entry));
    ++index;
  }
  return out;
}

// Checks scope_files and returns its entries in typed form without changing the action.
// queueAction uses it as a yes-or-no check, and submitComplete reads the entries.
std::expected<std::vector<plannerScopeEntry>, KernelError> validateScopedTask(const OJson& action) {
  auto member = action.is_object() ? action.find("scope_files") : action.end();
  if (!action.is_object() || member == action.end()) {
    return invalidCompletion("create_task requires scope_files");
  }
  const OJson& scope = *member;
  if (!scope.is_array() || scope.empty()) {
    return invalidCompletion("create_task requires non-empty scope_files");
  }
  // A member that is missing or not text counts as empty. For path that is an error, while from
  // and to may stay empty.
  auto text = [](const OJson& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? core::trim(it->get<std::string>())
                                                : std::string();
  };
  std::vector<plannerScopeEntry> out;
  out.reserve(scope.size());
  std::int64_t index = 0;
  for (const OJson& entry : scope) {
    if (!entry.is_object()) {
      return invalidCompletion(fmtIndex("scope_files[%d] must be an object", index));
    }
    plannerScopeEntry e;
    e.Path = text(entry, "path");
    if (e.Path.empty())
      return invalidCompletion(fmtIndex("scope_files[%d].path is required", index));
    auto kind = entry.find("kind");
    if (kind != entry.end() && kind->is_string()) e.Kind = kind->get<std::string>();
    // The kind is compared exactly, without the trimming that path, from and to receive. A missing
    // kind leaves the field as constructed and goes through the same test.
    if (e.Kind != "existing" && e.Kind != "new" && e.Kind != "move" && e.Kind != "directory") {
      return invalidCompletion(
          fmtIndex("scope_files[%d].kind must be existing, new, move, or directory", index));
    }
    e.From = text(entry, "from");
    e.To = text(entry, "to");
    // A task may not reach git's metadata: what git reads there can run commands.
    const std::pair<const char*, const std::string*> named[] = {
        {"path", &e.Path}, {"from", &e.From}, {"to", &e.To}};
    for (auto [key, value] : named) {
      if (hasGitElement(*value)) {
        return invalidCompletion("scope_files[" + std::to_string(index) + "]." + key +
                                 " must not have a .git element");
      }
    }
    // Ops are optional, and a value that is not a list is ignored. An op that is not text is kept
    // as its JSON, so 5 becomes "5". " Edit " becomes "edit", and blank ones are dropped.
    if (auto ops = entry.find("ops"); ops != entry.end() && ops->is_array()) {
      for (const OJson& op : *ops) {
        std::string s = op.is_string() ? op.get<std::string>() : core::encode(op);
        s = core::asciiLower(core::trim(s));
        if (!s.empty()) e.Ops.push_back(std::move(s));
      }
    }
    out.push_back(std::move(e));
    ++index;
  }
  return out;
}

// Line numbers start at 1 and both ends are included; a number below 1 means that end is not set.
// For "a\nb\nc\n", the range 2 to 0 gives "b\nc", and 5 to 9 is pulled back to the last line, "c".
std::string excerptLines(std::string_view text, std::int64_t startLine, std::int64_t endLine) {
  // Without a range the text is returned unchanged, final newline included, whereas an excerpt
  // never ends with the newline of its last line.
  if (startLine < 1 && endLine < 1) return std::string(text);
  std::vector<std::string> lines = core::split(text, "\n");
  // A final newline would otherwise count as one more, empty line. The size test keeps a lone
  // empty line, because the clamp below needs n to be at least 1.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  auto n = static_cast<std::int64_t>(lines.size());
  if (endLine < 1 || endLine > n) endLine = n;
  startLine = std::clamp<std::int64_t>(startLine, 1, n);
  // A range that ends before it starts gives the single line at its start.
  if (endLine < startLine) endLine = startLine;
  std::string out;
  for (std::int64_t i = startLine; i <= endLine; ++i) {
    if (i > startLine) out += '\n';
    out += lines[static_cast<std::size_t>(i - 1)];
  }
  return out;
}

namespace {

using core::nested;
using core::ObjectDecoder;
using core::Presence;

// An object of further values, kept with its keys in ascending order; left out when absent, not
// an object or empty.
struct ObjectMembers {
  // An absent key leaves out unchanged. A value of the wrong type is reported through the decoder
  // and also leaves out as it was.
  void decode(ObjectDecoder& d, std::string_view key, JsonValue& out) const {
    const OJson* value = d.member(key);
    if (value == nullptr) return;
    if (!value->is_object()) {
      d.mismatch(key, *value, "object");
      return;
    }
    out = Json(*value);
  }
  // Dereferences without a check, so the value must hold JSON. The fields member is declared
  // kOmitEmpty, and empty() below is true for an absent value.
  OJson encode(const JsonValue& value) const { return *value; }
  bool empty(const JsonValue& value) const {
    return !value || !value->is_object() || value->empty();
  }
};

// The actions of a completion: objects each kept with its keys in ascending order.
struct ActionList {
  void decode(ObjectDecoder& d, std::string_view key, std::vector<JsonValue>& out) const {
    // An action that is not an object is reported as a type mismatch and is not skipped.
    d.with(key, internal::listReader(out, "PlannerCompletionResult.actions",
                                     [](const OJson& a) -> core::Result<JsonValue> {
                                       if (!a.is_object()) {
                                         return std::unexpected(
                                             internal::typeMismatch(a, "an action object"));
                                       }
                                       return JsonValue(Json(a));
                                     }));
  }
  // Each element must hold JSON. That is so for actions from queueAction and from decode above,
  // which both store objects.
  OJson encode(const std::vector<JsonValue>& actions) const {
    OJson out = OJson::array();
    for (const JsonValue& a : actions) out.push_back(*a);
    return out;
  }
};

// One table serves both toJson and decodeTaskState, so changing a key here changes what is written
// and what is accepted at the same time.
constexpr auto kTaskStateFields = core::fieldTable<TaskState>("TaskState")
                                      .field("id", &TaskState::ID)
                                      .field("title", &TaskState::Title)
                                      .field("stage", &TaskState::Stage)
                                      .field("status", &TaskState::Status)
                                      .field("branch", &TaskState::Branch, Presence::kOmitEmpty)
                                      .field("workstream_id", &TaskState::WorkstreamID);

// The branch is not marked kOmitEmpty here, unlike the one of a task.
constexpr auto kWorkstreamStateFields = core::fieldTable<WorkstreamState>("WorkstreamState")
                                            .field("id", &WorkstreamState::ID)
                                            .field("title", &WorkstreamState::Title)
                                            .field("status", &WorkstreamState::Status)
                                            .field("branch", &WorkstreamState::Branch);

constexpr auto kLoopEventFields =
    core::fieldTable<LoopEvent>("LoopEvent")
        .field("type", &LoopEvent::Type)
        .field("summary", &LoopEvent::Summary, Presence::kOmitEmpty)
        .field("fields", &LoopEvent::Fields, Presence::kOmitEmpty, ObjectMembers{});

// Only written: the kernel's view is rebuilt from its init, never read back.
constexpr auto kPlannerStateFields =
    core::fieldTable<PlannerState>("PlannerState")
        .field("design_docs", &PlannerState::DesignDocs)
        .field("active_tasks", &PlannerState::ActiveTasks, Presence::kAlways, nested())
        .field("active_workstreams", &PlannerState::ActiveWorkstreams, Presence::kAlways, nested())
        .field("loop_events", &PlannerState::LoopEvents, Presence::kAlways, nested())
        .field("notes", &PlannerState::Notes, Presence::kOmitEmpty)
        .field("last_failure", &PlannerState::LastFailure, Presence::kOmitEmpty)
        .field("allow_workstreams", &PlannerState::AllowWorkstreams)
        .field("repo_tree", &PlannerState::RepoTree, Presence::kAlways, nested());

constexpr auto kCandidateFileFields = core::fieldTable<plannerCandidateFile>("plannerCandidateFile")
                                          .field("id", &plannerCandidateFile::ID)
                                          .field("path", &plannerCandidateFile::Path)
                                          .field("kind", &plannerCandidateFile::Kind);

// actions is marked kAlways, and its encoder starts from an array, so a plan confirmed without
// actions is written with [].
constexpr auto kCompletionResultFields =
    core::fieldTable<PlannerCompletionResult>("PlannerCompletionResult")
        .field("summary", &PlannerCompletionResult::Summary)
        .field("notes", &PlannerCompletionResult::Notes, Presence::kOmitEmpty)
        .field("actions", &PlannerCompletionResult::Actions, Presence::kAlways, ActionList{});

}  // namespace

// listJson relies on these overloads for the lists sent to the agent, so a type put into such a
// list needs one of its own.
OJson toJson(const TaskState& task) { return kTaskStateFields.encode(task); }
OJson toJson(const WorkstreamState& workstream) {
  return kWorkstreamStateFields.encode(workstream);
}
OJson toJson(const LoopEvent& event) { return kLoopEventFields.encode(event); }
OJson toJson(const PlannerState& state) { return kPlannerStateFields.encode(state); }
OJson toJson(const plannerCandidateFile& candidate) {
  return kCandidateFileFields.encode(candidate);
}
OJson toJson(const PlannerCompletionResult& result) {
  return kCompletionResultFields.encode(result);
}

// Gives either a complete TaskState or an error. PlannerState and plannerCandidateFile have no
// such counterpart here and are only written.
core::Result<TaskState> decodeTaskState(const OJson& value) {
  return kTaskStateFields.decode(value);
}

core::Result<WorkstreamState> decodeWorkstreamState(const OJson& value) {
  return kWorkstreamStateFields.decode(value);
}

core::Result<LoopEvent> decodeLoopEvent(const OJson& value) {
  return kLoopEventFields.decode(value);
}

core::Result<PlannerCompletionResult> decodePlannerCompletionResult(const OJson& value) {
  return kCompletionResultFields.decode(value);
}

}  // namespace vexa::runtime
