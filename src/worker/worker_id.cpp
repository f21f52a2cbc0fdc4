/*
 * Builds a worker id from this process's id and the task id, and reads the task id back from the
 * last dash-separated part.
 */
#include "worker/worker_id.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/text.h"

namespace vexa::worker {

std::string workerIDForTask(std::int64_t taskID) {
  return fmt::format("local-{}-{}", ::getpid(), taskID);
}

std::int64_t extractTaskIDFromWorkerID(std::string_view workerID) {
  auto parts = core::split(workerID, "-");
  if (parts.size() < 3) return 0;
  const std::string& last = parts.back();
  std::size_t n = 0;
  while (n < last.size() && last[n] >= '0' && last[n] <= '9') ++n;
  if (n == 0) return 0;
  // Digits that do not parse give 0 too.
  return core::parseInt(std::string_view(last).substr(0, n)).value_or(0);
}

}  // namespace vexa::worker
