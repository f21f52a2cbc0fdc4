#include "api/operator.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/internal/decode_list.h"

namespace vexa::api {

using core::ObjectDecoder;
using core::OJson;
using core::Result;
using internal::decodeList;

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

Result<Status> Client::GetStatus() const {
  Status status;
  auto depth = get("/api/queue/depth");
  if (!depth) return core::failWrap("queue depth", depth.error());
  ObjectDecoder d(*depth, "depth");
  d.field("depth", status.QueueDepth);
  if (auto ok = d.finish(); !ok) return core::failWrap("queue depth", ok.error());
  // The worker list and the pending items are extras: without them the status still stands.
  if (auto workers = get("/api/workers")) {
    if (auto list = decodeWorkers(*workers)) status.Workers = std::move(*list);
  }
  if (auto items = GetMHItems()) status.MHPending = std::move(*items);
  return status;
}

Result<std::vector<MHItem>> Client::GetMHItems() const {
  auto body = get("/api/mh");
  if (!body) return std::unexpected(body.error());
  return decodeMHItems(*body);
}

Result<std::vector<ActivityEntry>> Client::GetActivity(std::int64_t limit) const {
  auto body = get("/api/activity?limit=" + std::to_string(limit));
  if (!body) return std::unexpected(body.error());
  return decodeActivityEntries(*body);
}

Result<std::vector<Task>> Client::GetQueuedTasks() const {
  std::vector<Task> tasks;
  for (const char* status : {"running", "queued"}) {
    auto body = get(std::string("/api/tasks?status=") + status);
    if (!body) return std::unexpected(body.error());
    auto list = decodeTasks(*body);
    if (!list) return std::unexpected(list.error());
    for (auto& t : *list) tasks.push_back(std::move(t));
  }
  return tasks;
}

std::string Client::createTaskBody(std::string_view title, std::string_view description,
                                   std::int64_t priority) {
  core::Json body = {{"title", title},
                     {"description", description},
                     {"priority", priority},
                     {"project_id", kCommandLineProjectID}};
  return core::encode(body, {.escape_html = true});
}

Result<std::int64_t> Client::CreateTask(std::string_view title, std::string_view description,
                                        std::int64_t priority) const {
  auto resp = postBody("/api/task/create-json", createTaskBody(title, description, priority));
  if (!resp) return std::unexpected(resp.error());
  auto parsed = core::parseJson(*resp);
  if (!parsed) return core::failWrap("decode create-task response", parsed.error());
  std::int64_t id = 0;
  ObjectDecoder d(*parsed, "create-task response");
  d.field("id", id);
  if (auto ok = d.finish(); !ok) return core::failWrap("decode create-task response", ok.error());
  return id;
}

Result<void> Client::CancelTask(std::int64_t id) const {
  auto resp = postBody("/api/task/" + std::to_string(id) + "/cancel", "{}");
  if (!resp) return std::unexpected(resp.error());
  return {};
}

}  // namespace vexa::api
