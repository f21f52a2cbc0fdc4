// The browser task endpoints of api::Client: the pending queue, claims and reports.
#include <nlohmann/json.hpp>

#include "api/client.h"

namespace vexa::api {

using core::Json;
using core::Result;

namespace {
// The id and verb form the last two segments: 9 and "claim" give "/api/browser/tasks/9/claim".
std::string taskPath(std::int64_t id, std::string_view verb) {
  return "/api/browser/tasks/" + std::to_string(id) + "/" + std::string(verb);
}
}  // namespace

Result<std::vector<BrowserTask>> Client::ListPendingBrowserTasks() const {
  auto body = get("/api/browser/tasks?status=pending");
  if (!body) return std::unexpected(body.error());
  return decodeBrowserTasks(*body);
}

Result<void> Client::ClaimBrowserTask(std::int64_t id) const {
  // Json(nullptr) is sent as the four characters null, not as an empty body or {}. A refusal such
  // as 409 is not retried and comes back as the error.
  auto resp = post(taskPath(id, "claim"), Json(nullptr));
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<void> Client::CompleteBrowserTask(std::int64_t id, std::string_view result) const {
  // The nested braces build an object with one key. Success rests on the status alone, since the
  // reply's body is ignored.
  auto resp = post(taskPath(id, "complete"), Json{{"result", result}});
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<void> Client::FailBrowserTask(std::int64_t id, std::string_view errMsg) const {
  auto resp = post(taskPath(id, "fail"), Json{{"error", errMsg}});
  if (!resp) return std::unexpected(resp.error());
  return {};
}

}  // namespace vexa::api
