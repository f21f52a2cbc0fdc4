#include "api/records/browser_task.h"

#include <nlohmann/json.hpp>

namespace vexa::api {

core::Result<BrowserTask> decodeBrowserTask(const core::OJson& value) {
  BrowserTask task;
  core::ObjectDecoder d(value, "BrowserTask");
  d.field("id", task.ID)
      .field("url", task.URL)
      .field("action", task.Action)
      .field("target", task.Target)
      .field("status", task.Status);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  // The decoder folds a null member into "missing"; the parameters keep the difference.
  if (value.is_object()) {
    if (const core::OJson* params = core::findMember(value, "params")) task.Params = *params;
  }
  return task;
}

core::Result<std::vector<BrowserTask>> decodeBrowserTasks(const core::OJson& value) {
  return core::decodeList<BrowserTask>(value, "[]BrowserTask", decodeBrowserTask);
}

}  // namespace vexa::api
