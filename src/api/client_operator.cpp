// The operator endpoints of api::Client: server status, manual-handling items, the activity
// log, the queue, the connected clients, and creating and cancelling tasks.
#include <nlohmann/json.hpp>

#include "api/client.h"

namespace vexa::api {

using core::ObjectDecoder;
using core::OJson;
using core::Result;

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

Result<std::vector<ConnectedClient>> Client::GetConnectedClients() const {
  auto body = get("/api/clients");
  if (!body) return std::unexpected(body.error());
  return decodeConnectedClients(*body);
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
