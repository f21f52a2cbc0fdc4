#include "api/records/records.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace vexa::api {

using core::ObjectDecoder;

Result<ScopeFileEntry> decodeScopeFileEntry(const OJson& value) {
  ScopeFileEntry entry;
  if (value.is_string()) {
    entry.Path = core::trim(value.get<std::string>());
    entry.Kind = "existing";
    return entry;
  }
  if (!value.is_object()) {
    return core::fail("scope file entry must be a string or an object, got " +
                      std::string(core::jsonTypeName(value)));
  }
  ObjectDecoder d(value, "ScopeFileEntry");
  d.field("path", entry.Path)
      .field("kind", entry.Kind)
      .field("ops", entry.Ops)
      .field("from", entry.From)
      .field("to", entry.To);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  entry.Path = core::trim(entry.Path);
  entry.Kind = core::trim(entry.Kind);
  entry.From = core::trim(entry.From);
  entry.To = core::trim(entry.To);
  if (entry.Kind.empty()) entry.Kind = "existing";
  return entry;
}

Result<std::vector<ScopeFileEntry>> decodeScopeFileEntries(const OJson& value) {
  return core::decodeList<ScopeFileEntry>(value, "[]ScopeFileEntry", decodeScopeFileEntry);
}

bool normalizeJSONBool(const OJson* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string s = core::asciiLower(core::trim(value->get<std::string>()));
    return s == "1" || s == "on" || s == "yes" || s == "true";
  }
  return false;
}

using core::decodeList;

Result<Workstream> decodeWorkstream(const OJson& value) {
  Workstream ws;
  ObjectDecoder d(value, "Workstream");
  d.field("id", ws.ID)
      .field("project_id", ws.ProjectID)
      .field("title", ws.Title)
      .field("goal", ws.Goal)
      .field("branch_name", ws.BranchName)
      .field("parent_branch", ws.ParentBranch)
      .field("target_branch", ws.TargetBranch)
      .field("status", ws.Status)
      .with("scope_files",
            [&](const OJson& v) -> Result<void> {
              auto entries = decodeScopeFileEntries(v);
              if (!entries) return std::unexpected(entries.error());
              ws.ScopeFiles = std::move(*entries);
              return {};
            })
      .field("scope_symbols", ws.ScopeSymbols);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return ws;
}

Result<BranchPolicy> decodeBranchPolicy(const OJson& value) {
  BranchPolicy p;
  ObjectDecoder d(value, "BranchPolicy");
  d.field("workstream_branch", p.WorkstreamBranch)
      .field("source_branch", p.SourceBranch)
      .field("target_branch", p.TargetBranch)
      .field("task_branch", p.TaskBranch);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return p;
}

Result<Task> decodeTask(const OJson& value) {
  Task t;
  ObjectDecoder d(value, "Task");
  d.field("id", t.ID)
      .field("project_id", t.ProjectID)
      .field("title", t.Title)
      .field("description", t.Description)
      .field("type", t.Type)
      .field("stage", t.Stage)
      .field("workstream_id", t.WorkstreamID)
      .field("verdict", t.Verdict)
      .field("priority", t.Priority)
      .field("status", t.Status)
      .field("worker_id", t.WorkerID)
      .field("result", t.Result)
      .field("retry_count", t.RetryCount)
      .field("retry_of_task_id", t.RetryOfTaskID)
      .field("root_task_id", t.RootTaskID)
      .field("project_path", t.ProjectPath)
      .field("git_url", t.GitURL)
      .field("git_branch", t.GitBranch)
      .field("git_status", t.GitStatus)
      .field("system_prompt", t.SystemPrompt)
      .with("workstream",
            [&](const OJson& v) -> Result<void> {
              auto ws = decodeWorkstream(v);
              if (!ws) return std::unexpected(ws.error());
              t.Workstream = std::move(*ws);
              return {};
            })
      .with("branch_policy", [&](const OJson& v) -> Result<void> {
        auto p = decodeBranchPolicy(v);
        if (!p) return std::unexpected(p.error());
        t.BranchPolicy = std::move(*p);
        return {};
      });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return t;
}

Result<std::vector<Task>> decodeTasks(const OJson& value) {
  return decodeList<Task>(value, "[]Task", decodeTask);
}

Result<std::vector<Workstream>> decodeWorkstreams(const OJson& value) {
  return decodeList<Workstream>(value, "[]Workstream", decodeWorkstream);
}

Result<Project> decodeProject(const OJson& value) {
  Project p;
  ObjectDecoder d(value, "Project");
  d.field("id", p.ID)
      .field("name", p.Name)
      .field("path", p.Path)
      .field("description", p.Description);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  p.AllowWorkstreams = normalizeJSONBool(core::findMember(value, "allow_workstreams"));
  return p;
}

Result<TaskSessionRef> decodeTaskSessionRef(const OJson& value) {
  TaskSessionRef r;
  ObjectDecoder d(value, "TaskSessionRef");
  d.field("provider_name", r.ProviderName)
      .field("session_id", r.SessionID)
      .field("message_id", r.MessageID);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  if (const OJson* data = core::findMember(value, "session_data"); data && !data->is_null()) {
    r.SessionData = core::encode(*data);
  }
  return r;
}

WorkerHeartbeatResp decodeWorkerHeartbeatResp(const OJson& value) {
  WorkerHeartbeatResp r;
  // Each member on its own, so one bad member does not hide the others.
  {
    ObjectDecoder d(value, "WorkerHeartbeatResp");
    d.optional("max_workers", r.MaxWorkers);
  }
  {
    ObjectDecoder d(value, "WorkerHeartbeatResp");
    d.field("cancel_task", r.CancelTask);
  }
  {
    ObjectDecoder d(value, "WorkerHeartbeatResp");
    d.field("worker_reset_generation", r.WorkerResetGeneration);
  }
  return r;
}

Result<ClientHeartbeatResponse> decodeClientHeartbeatResponse(const OJson& value) {
  ClientHeartbeatResponse r;
  ObjectDecoder d(value, "ClientHeartbeatResponse");
  d.field("ok", r.OK)
      .field("update_needed", r.UpdateNeeded)
      .field("latest_version", r.LatestVersion)
      .field("latest_commit", r.LatestCommit)
      .field("current_version", r.CurrentVersion)
      .field("download_url", r.DownloadURL)
      .field("must_update_before_work", r.MustUpdateBeforeWork)
      .field("worker_reset_generation", r.WorkerResetGeneration);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return r;
}

OJson toJson(const ScopeFileEntry& e) {
  OJson j = OJson::object();
  j["path"] = e.Path;
  j["kind"] = e.Kind;
  if (!e.Ops.empty()) j["ops"] = e.Ops;
  if (!e.From.empty()) j["from"] = e.From;
  if (!e.To.empty()) j["to"] = e.To;
  return j;
}

OJson toJson(const Workstream& ws) {
  OJson j = OJson::object();
  j["id"] = ws.ID;
  j["project_id"] = ws.ProjectID;
  j["title"] = ws.Title;
  j["goal"] = ws.Goal;
  j["branch_name"] = ws.BranchName;
  j["parent_branch"] = ws.ParentBranch;
  j["target_branch"] = ws.TargetBranch;
  j["status"] = ws.Status;
  OJson files = OJson::array();
  for (const auto& f : ws.ScopeFiles) files.push_back(toJson(f));
  j["scope_files"] = ws.ScopeFiles.empty() ? OJson() : files;
  j["scope_symbols"] = ws.ScopeSymbols.empty() ? OJson() : OJson(ws.ScopeSymbols);
  return j;
}

OJson toJson(const BranchPolicy& p) {
  OJson j = OJson::object();
  j["workstream_branch"] = p.WorkstreamBranch;
  j["source_branch"] = p.SourceBranch;
  j["target_branch"] = p.TargetBranch;
  j["task_branch"] = p.TaskBranch;
  return j;
}

OJson toJson(const Task& t) {
  OJson j = OJson::object();
  j["id"] = t.ID;
  j["project_id"] = t.ProjectID;
  j["title"] = t.Title;
  j["description"] = t.Description;
  j["type"] = t.Type;
  j["stage"] = t.Stage;
  j["workstream_id"] = t.WorkstreamID;
  j["verdict"] = t.Verdict;
  j["priority"] = t.Priority;
  j["status"] = t.Status;
  j["worker_id"] = t.WorkerID;
  j["result"] = t.Result;
  j["retry_count"] = t.RetryCount;
  j["retry_of_task_id"] = t.RetryOfTaskID;
  j["root_task_id"] = t.RootTaskID;
  j["project_path"] = t.ProjectPath;
  j["git_url"] = t.GitURL;
  j["git_branch"] = t.GitBranch;
  j["git_status"] = t.GitStatus;
  j["system_prompt"] = t.SystemPrompt;
  if (t.Workstream) j["workstream"] = toJson(*t.Workstream);
  if (t.BranchPolicy) j["branch_policy"] = toJson(*t.BranchPolicy);
  return j;
}

OJson toJson(const Project& p) {
  OJson j = OJson::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["path"] = p.Path;
  j["description"] = p.Description;
  j["allow_workstreams"] = p.AllowWorkstreams;
  return j;
}

OJson toJson(const TaskSessionRef& r) {
  OJson j = OJson::object();
  j["provider_name"] = r.ProviderName;
  j["session_id"] = r.SessionID;
  if (!r.MessageID.empty()) j["message_id"] = r.MessageID;
  if (!r.SessionData.empty()) {
    auto data = core::parseJson(r.SessionData);
    j["session_data"] = data ? std::move(*data) : OJson(r.SessionData);
  }
  return j;
}

OJson toJson(const ClientHeartbeatResponse& r) {
  OJson j = OJson::object();
  j["ok"] = r.OK;
  j["update_needed"] = r.UpdateNeeded;
  j["latest_version"] = r.LatestVersion;
  j["latest_commit"] = r.LatestCommit;
  j["current_version"] = r.CurrentVersion;
  j["download_url"] = r.DownloadURL;
  j["must_update_before_work"] = r.MustUpdateBeforeWork;
  j["worker_reset_generation"] = r.WorkerResetGeneration;
  return j;
}

}  // namespace vexa::api
