/*
 * Checks the id's format against the running process's own id, and the reading back on well-formed
 * and malformed ids.
 */
#include "worker/worker_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vexa::worker {
namespace {

TEST(WorkerIDForTask, ProcessAndTask) {
  EXPECT_EQ(workerIDForTask(17), "local-" + std::to_string(::getpid()) + "-17");
}

TEST(ExtractTaskIDFromWorkerID, Forms) {
  struct Case {
    std::string id;
    std::int64_t want;
  };
  // "a-b-12abc" gives 12 because reading stops at the first non-digit.
  const Case cases[] = {{"local-4242-17", 17}, {"local-x", 0},   {"a-b-12abc", 12},
                        {"a-b-c", 0},          {"a-b-c-99", 99}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(extractTaskIDFromWorkerID(c.id), c.want);
  }
}

}  // namespace
}  // namespace vexa::worker
