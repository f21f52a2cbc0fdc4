#include "api/records/operator_records.h"

#include <nlohmann/json.hpp>

namespace vexa::api {

using core::decodeList;
using core::ObjectDecoder;
using core::OJson;
using core::Result;

namespace {

Result<Worker> decodeWorker(const OJson& value) {
  Worker w;
  ObjectDecoder d(value, "Worker");
  d.field("id", w.ID)
      .field("project_id", w.ProjectID)
      .field("task_id", w.TaskID)
      .field("status", w.Status)
      .field("pid", w.PID);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return w;
}

Result<MHItem> decodeMHItem(const OJson& value) {
  MHItem item;
  ObjectDecoder d(value, "MHItem");
  d.field("id", item.ID)
      .field("title", item.Title)
      .field("project_id", item.ProjectID)
      .field("urgency", item.Urgency)
      .field("status", item.Status)
      .field("task_title", item.TaskTitle)
      .field("project_name", item.ProjectName)
      .field("created_at", item.CreatedAt);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return item;
}

Result<ActivityEntry> decodeActivityEntry(const OJson& value) {
  ActivityEntry e;
  ObjectDecoder d(value, "ActivityEntry");
  d.field("id", e.ID)
      .field("project_id", e.ProjectID)
      .field("task_id", e.TaskID)
      .field("worker_id", e.WorkerID)
      .field("action", e.Action)
      .field("detail", e.Detail)
      .field("timestamp", e.Timestamp);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return e;
}

}  // namespace

Result<std::vector<Worker>> decodeWorkers(const OJson& value) {
  return decodeList<Worker>(value, "[]Worker", decodeWorker);
}

Result<std::vector<MHItem>> decodeMHItems(const OJson& value) {
  return decodeList<MHItem>(value, "[]MHItem", decodeMHItem);
}

Result<std::vector<ActivityEntry>> decodeActivityEntries(const OJson& value) {
  return decodeList<ActivityEntry>(value, "[]ActivityEntry", decodeActivityEntry);
}

}  // namespace vexa::api
