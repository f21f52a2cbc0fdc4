/*
 * Maps the coordination server's records to and from JSON, with one constexpr field table per
 * record behind its decode and toJson functions. Three small codecs take over where a member needs
 * more than a plain read: trimming, a tolerant boolean, or keeping raw JSON. Nested records go
 * back through the public decode functions: decodeTask reaches decodeWorkstream, whose scope_files
 * reach decodeScopeFileEntries and then decodeScopeFileEntry for each element. A bad member
 * normally fails the decode, but decodeWorkerHeartbeatResp keeps what did decode.
 */
#include "api/records/records.h"

#include <nlohmann/json.hpp>

#include "core/field_table.h"
#include "core/text.h"

namespace vexa::api {

using core::nested;
using core::ObjectDecoder;
using core::Presence;

namespace {

// Texts read trimmed; one that is empty then becomes the fallback (when there is one).
struct Trimmed {
  // A view, so it must point at text that outlives the table; the string literal used below does.
  // With Trimmed{} it is empty, and an empty text stays empty.
  std::string_view fallback;

  void decode(ObjectDecoder& d, std::string_view key, std::string& out) const {
    d.field(key, out);
    out = core::trim(out);
    // Tested after the trim, so a kind of " " counts as empty and becomes "existing". A missing
    // kind ends up the same way, because out is still empty here.
    if (out.empty()) out = fallback;
  }
  OJson encode(const std::string& value) const { return value; }
};

// The tolerant boolean of normalizeJSONBool, written as a JSON boolean.
struct TolerantBool {
  void decode(ObjectDecoder& d, std::string_view key, bool& out) const {
    // member gives a null pointer for a missing key, and normalizeJSONBool accepts any type, so
    // this field cannot fail the decode: {} simply reads as false.
    out = normalizeJSONBool(d.member(key));
  }
  OJson encode(bool value) const { return value; }
};

// Any JSON value kept as its compact text; written back as the value, or as a string when the
// text is not JSON.
struct RawJsonText {
  void decode(ObjectDecoder& d, std::string_view key, std::string& out) const {
    // When no value is found the text stays empty, and kOmitEmpty then leaves the member out on
    // writing. Otherwise the value is encoded again, so {"b":1,"a":[true]} keeps its member order.
    if (const OJson* value = d.member(key)) out = core::encode(*value);
  }
  OJson encode(const std::string& text) const {
    auto value = core::parseJson(text);
    // A text that parses is written as the value it spells: 12 becomes a number, even if it was
    // meant as text. The bare text x does not parse and is written as the string "x".
    return value ? std::move(*value) : OJson(text);
  }
};

// Covers the object form only; decodeScopeFileEntry deals with bare strings before it gets here.
// ops has no Trimmed, so an entry " edit" keeps its space.
constexpr auto kScopeFileEntryFields =
    core::fieldTable<ScopeFileEntry>("ScopeFileEntry")
        .field("path", &ScopeFileEntry::Path, Presence::kAlways, Trimmed{})
        .field("kind", &ScopeFileEntry::Kind, Presence::kAlways, Trimmed{"existing"})
        .field("ops", &ScopeFileEntry::Ops, Presence::kOmitEmpty)
        .field("from", &ScopeFileEntry::From, Presence::kOmitEmpty, Trimmed{})
        .field("to", &ScopeFileEntry::To, Presence::kOmitEmpty, Trimmed{});

// The two scope lists are written as null when empty, neither left out nor written as [].
constexpr auto kWorkstreamFields =
    core::fieldTable<Workstream>("Workstream")
        .field("id", &Workstream::ID)
        .field("project_id", &Workstream::ProjectID)
        .field("title", &Workstream::Title)
        .field("goal", &Workstream::Goal)
        .field("branch_name", &Workstream::BranchName)
        .field("parent_branch", &Workstream::ParentBranch)
        .field("target_branch", &Workstream::TargetBranch)
        .field("status", &Workstream::Status)
        .field("scope_files", &Workstream::ScopeFiles, Presence::kNullWhenEmpty,
               nested(decodeScopeFileEntries))
        .field("scope_symbols", &Workstream::ScopeSymbols, Presence::kNullWhenEmpty);

constexpr auto kBranchPolicyFields =
    core::fieldTable<BranchPolicy>("BranchPolicy")
        .field("workstream_branch", &BranchPolicy::WorkstreamBranch)
        .field("source_branch", &BranchPolicy::SourceBranch)
        .field("target_branch", &BranchPolicy::TargetBranch)
        .field("task_branch", &BranchPolicy::TaskBranch);

// Plain members are written even when zero, while the two nested records are left out when unset.
// Order also matters for reading: if both system_prompt and title have a wrong type, the error
// names Task.title, the earlier one here.
constexpr auto kTaskFields =
    core::fieldTable<Task>("Task")
        .field("id", &Task::ID)
        .field("project_id", &Task::ProjectID)
        .field("title", &Task::Title)
        .field("description", &Task::Description)
        .field("type", &Task::Type)
        .field("stage", &Task::Stage)
        .field("workstream_id", &Task::WorkstreamID)
        .field("verdict", &Task::Verdict)
        .field("priority", &Task::Priority)
        .field("status", &Task::Status)
        .field("worker_id", &Task::WorkerID)
        .field("result", &Task::Result)
        .field("retry_count", &Task::RetryCount)
        .field("retry_of_task_id", &Task::RetryOfTaskID)
        .field("root_task_id", &Task::RootTaskID)
        .field("project_path", &Task::ProjectPath)
        .field("git_url", &Task::GitURL)
        .field("git_branch", &Task::GitBranch)
        .field("git_status", &Task::GitStatus)
        .field("system_prompt", &Task::SystemPrompt)
        .field("workstream", &Task::Workstream, Presence::kOmitEmpty, nested(decodeWorkstream))
        .field("branch_policy", &Task::BranchPolicy, Presence::kOmitEmpty,
               nested(decodeBranchPolicy));

constexpr auto kProjectFields =
    core::fieldTable<Project>("Project")
        .field("id", &Project::ID)
        .field("name", &Project::Name)
        .field("path", &Project::Path)
        .field("description", &Project::Description)
        .field("allow_workstreams", &Project::AllowWorkstreams, Presence::kAlways, TolerantBool{});

constexpr auto kTaskSessionRefFields =
    core::fieldTable<TaskSessionRef>("TaskSessionRef")
        .field("provider_name", &TaskSessionRef::ProviderName)
        .field("session_id", &TaskSessionRef::SessionID)
        .field("message_id", &TaskSessionRef::MessageID, Presence::kOmitEmpty)
        .field("session_data", &TaskSessionRef::SessionData, Presence::kOmitEmpty, RawJsonText{});

constexpr auto kWorkerHeartbeatRespFields =
    core::fieldTable<WorkerHeartbeatResp>("WorkerHeartbeatResp")
        .field("max_workers", &WorkerHeartbeatResp::MaxWorkers)
        .field("cancel_task", &WorkerHeartbeatResp::CancelTask)
        .field("worker_reset_generation", &WorkerHeartbeatResp::WorkerResetGeneration);

constexpr auto kClientHeartbeatResponseFields =
    core::fieldTable<ClientHeartbeatResponse>("ClientHeartbeatResponse")
        .field("ok", &ClientHeartbeatResponse::OK)
        .field("update_needed", &ClientHeartbeatResponse::UpdateNeeded)
        .field("latest_version", &ClientHeartbeatResponse::LatestVersion)
        .field("latest_commit", &ClientHeartbeatResponse::LatestCommit)
        .field("current_version", &ClientHeartbeatResponse::CurrentVersion)
        .field("download_url", &ClientHeartbeatResponse::DownloadURL)
        .field("must_update_before_work", &ClientHeartbeatResponse::MustUpdateBeforeWork)
        .field("worker_reset_generation", &ClientHeartbeatResponse::WorkerResetGeneration);

}  // namespace

Result<ScopeFileEntry> decodeScopeFileEntry(const OJson& value) {
  if (value.is_string()) {
    // The bare string form bypasses the table, so trimming and the kind are repeated by hand; keep
    // them in step with the Trimmed codecs in kScopeFileEntryFields.
    return ScopeFileEntry{.Path = core::trim(value.get<std::string>()), .Kind = "existing"};
  }
  if (!value.is_object()) {
    return core::fail("scope file entry must be a string or an object, got " +
                      std::string(core::jsonTypeName(value)));
  }
  return kScopeFileEntryFields.decode(value);
}

Result<std::vector<ScopeFileEntry>> decodeScopeFileEntries(const OJson& value) {
  return core::decodeList<ScopeFileEntry>(value, "[]ScopeFileEntry", decodeScopeFileEntry);
}

bool normalizeJSONBool(const OJson* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Read as a double so that fractions count: 0.5 is true, where an integer read would cut it to
  // 0.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    // Texts are compared with a fixed set and not parsed as numbers: the number 2 is true, but the
    // text "2" is false.
    std::string s = core::asciiLower(core::trim(value->get<std::string>()));
    return s == "1" || s == "on" || s == "yes" || s == "true";
  }
  return false;
}

Result<Workstream> decodeWorkstream(const OJson& value) { return kWorkstreamFields.decode(value); }

Result<BranchPolicy> decodeBranchPolicy(const OJson& value) {
  return kBranchPolicyFields.decode(value);
}

Result<Task> decodeTask(const OJson& value) { return kTaskFields.decode(value); }

Result<std::vector<Task>> decodeTasks(const OJson& value) { return kTaskFields.decodeList(value); }

Result<std::vector<Workstream>> decodeWorkstreams(const OJson& value) {
  return kWorkstreamFields.decodeList(value);
}

Result<Project> decodeProject(const OJson& value) { return kProjectFields.decode(value); }

Result<TaskSessionRef> decodeTaskSessionRef(const OJson& value) {
  return kTaskSessionRefFields.decode(value);
}

WorkerHeartbeatResp decodeWorkerHeartbeatResp(const OJson& value) {
  // decodeEach takes the members one by one: a max_workers of "3" stays unset while a cancel_task
  // of true beside it still arrives. Using decode here would let one bad type hide a cancel
  // request.
  return kWorkerHeartbeatRespFields.decodeEach(value);
}

Result<ClientHeartbeatResponse> decodeClientHeartbeatResponse(const OJson& value) {
  return kClientHeartbeatResponseFields.decode(value);
}

OJson toJson(const ScopeFileEntry& e) { return kScopeFileEntryFields.encode(e); }
OJson toJson(const Workstream& ws) { return kWorkstreamFields.encode(ws); }
OJson toJson(const BranchPolicy& p) { return kBranchPolicyFields.encode(p); }
OJson toJson(const Task& t) { return kTaskFields.encode(t); }
OJson toJson(const Project& p) { return kProjectFields.encode(p); }
OJson toJson(const TaskSessionRef& r) { return kTaskSessionRefFields.encode(r); }
OJson toJson(const ClientHeartbeatResponse& r) { return kClientHeartbeatResponseFields.encode(r); }

}  // namespace vexa::api
