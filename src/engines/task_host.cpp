#include "engines/task_host.h"

#include "api/records/records.h"
#include "core/files.h"
#include "core/text.h"
#include "runtime/planner/planner_kernel.h"

namespace vexa::engines {

runtime::PlannerInit TaskHost::plannerInitForTask(const api::Task& /*task*/,
                                                  std::string_view rootDir) {
  runtime::PlannerInit init;
  init.RootDir = std::string(rootDir);
  init.DesignDocs = plannerDesignDocs();
  init.AllowWorkstreams = true;
  return init;
}

const std::vector<std::string>& plannerDesignDocs() {
  static const std::vector<std::string> docs = {
      "docs/north-star.md",      "docs/objectives.md",           "docs/design/planning-model.md",
      "docs/design/dev-loop.md", "docs/design/agent-actions.md", "docs/design/git-branch-model.md",
  };
  return docs;
}

std::string plannerProjectKey(const api::Task* task, std::string_view rootDir) {
  if (task != nullptr) {
    std::string id = core::trim(task->ProjectID);
    if (!id.empty()) return id;
  }
  return core::baseName(core::trim(rootDir));
}

}  // namespace vexa::engines
