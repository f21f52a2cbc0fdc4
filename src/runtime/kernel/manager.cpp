/*
 * Finds or builds the planner kernel of a trimmed project key, holding one lock throughout so that
 * two first callers cannot both build one.
 */
#include "runtime/kernel/manager.h"

#include "core/text.h"

namespace vexa::runtime {

core::Result<std::shared_ptr<PlannerKernel>> Manager::Planner(const core::Context& ctx,
                                                              std::string_view projectKey,
                                                              const PlannerInit& init) {
  std::string key = core::trim(projectKey);
  if (key.empty()) return core::fail("project key is required");
  std::lock_guard lock(mu);
  if (auto it = plannerKernels.find(key); it != plannerKernels.end()) {
    it->second->UpdateState(init);
    return it->second;
  }
  auto kernel = NewPlannerKernel(ctx, init);
  // A failed build returns before the emplace, so the next call for this key tries again.
  if (!kernel) return std::unexpected(kernel.error());
  std::shared_ptr<PlannerKernel> shared = std::move(*kernel);
  plannerKernels.emplace(std::move(key), shared);
  return shared;
}

}  // namespace vexa::runtime
