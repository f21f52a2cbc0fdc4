// The kernel Manager keeps one planner kernel per project for the life of the worker, so the
// in-process engine plans every task of a project on the same kernel (memory, repository state
// and planned files carry over).
//   Manager manager;
//   auto planner = manager.Planner(ctx, projectKey, init);   // built once, refreshed afterwards
//   if (!planner) return failWrap("planner kernel", planner.error());
//   Response r = (*planner)->Handle(ctx, request);
// Planner may be called from several threads; each call is serialised with the others,
// including the repository scan of a new kernel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "runtime/planner/planner_kernel.h"

namespace vexa::runtime {

class Manager {
 public:
  // The planner kernel of the project (key trimmed): an existing one refreshed with
  // UpdateState(init), else a new one built from init and kept. Fails with "project key is
  // required" or the error of NewPlannerKernel, in which case nothing is kept.
  // A new kernel's repository scan runs under ctx.
  [[nodiscard]] core::Result<std::shared_ptr<PlannerKernel>> Planner(const core::Context& ctx,
                                                                     std::string_view projectKey,
                                                                     const PlannerInit& init);

 private:
  std::mutex mu;  // guards plannerKernels
  std::map<std::string, std::shared_ptr<PlannerKernel>, std::less<>> plannerKernels;
};

}  // namespace vexa::runtime
