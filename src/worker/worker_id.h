// The worker id a task runs under: "local-<process id>-<task id>", registered with the server
// at the start of the task and removed at its end. Made once per task; the task id travels
// beside it, so nothing in the worker reads it back.
//   std::string id = workerIDForTask(17);          // "local-4242-17"
//   extractTaskIDFromWorkerID("local-4242-17");    // 17
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::worker {

[[nodiscard]] std::string workerIDForTask(std::int64_t taskID);

// The task id at the start of the last "-"-separated part of a worker id ("local-4242-17" -> 17);
// 0 for fewer than three parts or no leading digits.
[[nodiscard]] std::int64_t extractTaskIDFromWorkerID(std::string_view workerID);

}  // namespace vexa::worker
