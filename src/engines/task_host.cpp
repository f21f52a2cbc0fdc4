#include "engines/task_host.h"

#include "api/records/records.h"
#include "bridge/kernel_state_sync.h"
#include "core/files.h"
#include "core/text.h"
#include "runtime/planner/planner_kernel.h"

namespace vexa::engines {

runtime::PlannerInit TaskHost::plannerInitForTask(const api::Task& task, std::string_view rootDir) {
  return bridge::plannerInitForTask(nullptr, &task, rootDir);
}

const std::vector<std::string>& plannerDesignDocs() {
  static const std::vector<std::string> docs = {
      "docs/north-star.md",      "docs/objectives.md",           "docs/design/planning-model.md",
      "docs/design/dev-loop.md", "docs/design/agent-actions.md", "docs/design/git-branch-model.md",
  };
  return docs;
}

std::string plannerProjectKey(const api::Task* task, std::string_view rootDir) {
  return bridge::plannerProjectKey(task, rootDir);
}

}  // namespace vexa::engines
