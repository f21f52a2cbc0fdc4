/*
 * Supplies a default for the one TaskHost method that has a body, passing a null client where the
 * overriding worker passes its own.
 */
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

}  // namespace vexa::engines
