// Records exchanged with the coordination server. Reading is tolerant the way the server
// expects: missing keys leave zero values, unknown keys are ignored, a wrong type fails the
// decode. toJson writes members in declared order, leaving out the optional ones when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vexa::api {

using core::OJson;
using core::Result;

struct ScopeFileEntry {
  std::string Path;
  std::string Kind;
  std::vector<std::string> Ops;  // `ops`, left out when empty
  std::string From;              // `from`, left out when empty
  std::string To;                // `to`, left out when empty
};

struct Workstream {
  std::int64_t ID = 0;
  std::string ProjectID;
  std::string Title;
  std::string Goal;
  std::string BranchName;
  std::string ParentBranch;
  std::string TargetBranch;
  std::string Status;
  std::vector<ScopeFileEntry> ScopeFiles;
  std::vector<std::string> ScopeSymbols;
};

struct BranchPolicy {
  std::string WorkstreamBranch;
  std::string SourceBranch;
  std::string TargetBranch;
  std::string TaskBranch;
};

struct Task {
  std::int64_t ID = 0;
  std::string ProjectID;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Stage;
  std::int64_t WorkstreamID = 0;
  std::string Verdict;
  std::int64_t Priority = 0;
  std::string Status;
  std::string WorkerID;
  std::string Result;
  std::int64_t RetryCount = 0;
  std::int64_t RetryOfTaskID = 0;
  std::int64_t RootTaskID = 0;
  std::string ProjectPath;
  std::string GitURL;
  std::string GitBranch;
  std::string GitStatus;
  std::string SystemPrompt;
  std::optional<api::Workstream> Workstream;      // left out when absent
  std::optional<api::BranchPolicy> BranchPolicy;  // left out when absent
};

struct Project {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Description;
  bool AllowWorkstreams = false;
};

struct TaskSessionRef {
  std::string ProviderName;
  std::string SessionID;
  std::string MessageID;  // left out when empty
  std::string SessionData;  // raw JSON text, left out when empty
};

struct WorkerHeartbeatResp {
  std::optional<std::int64_t> MaxWorkers;  // absent when missing or null
  bool CancelTask = false;
  std::string WorkerResetGeneration;
};

struct ClientHeartbeatResponse {
  bool OK = false;
  bool UpdateNeeded = false;
  std::string LatestVersion;
  std::string LatestCommit;
  std::string CurrentVersion;
  std::string DownloadURL;
  bool MustUpdateBeforeWork = false;
  std::string WorkerResetGeneration;
};

// Reads one scope entry: a bare string is a path of kind "existing"; an object has its texts
// trimmed and an empty kind becomes "existing"; anything else is an error.
[[nodiscard]] Result<ScopeFileEntry> decodeScopeFileEntry(const OJson& value);
[[nodiscard]] Result<std::vector<ScopeFileEntry>> decodeScopeFileEntries(const OJson& value);

// The tolerant boolean of `allow_workstreams`: true, non-zero numbers and the texts
// "1", "on", "yes", "true" (any case, trimmed) are true; everything else is false.
[[nodiscard]] bool normalizeJSONBool(const OJson* value);

[[nodiscard]] Result<Workstream> decodeWorkstream(const OJson& value);
[[nodiscard]] Result<BranchPolicy> decodeBranchPolicy(const OJson& value);
[[nodiscard]] Result<Task> decodeTask(const OJson& value);
[[nodiscard]] Result<std::vector<Task>> decodeTasks(const OJson& value);
[[nodiscard]] Result<std::vector<Workstream>> decodeWorkstreams(const OJson& value);
[[nodiscard]] Result<Project> decodeProject(const OJson& value);
[[nodiscard]] Result<TaskSessionRef> decodeTaskSessionRef(const OJson& value);
// Never fails: members that do not decode keep their zero values.
[[nodiscard]] WorkerHeartbeatResp decodeWorkerHeartbeatResp(const OJson& value);
[[nodiscard]] Result<ClientHeartbeatResponse> decodeClientHeartbeatResponse(const OJson& value);

[[nodiscard]] OJson toJson(const ScopeFileEntry& entry);
[[nodiscard]] OJson toJson(const Workstream& ws);
[[nodiscard]] OJson toJson(const BranchPolicy& policy);
[[nodiscard]] OJson toJson(const Task& task);
[[nodiscard]] OJson toJson(const Project& project);
[[nodiscard]] OJson toJson(const TaskSessionRef& ref);
[[nodiscard]] OJson toJson(const ClientHeartbeatResponse& resp);

}  // namespace vexa::api
