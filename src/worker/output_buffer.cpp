// The per-task output buffers of the cluster: the last lines of each running task's output,
// which travel to the server with the task's heartbeats. Secrets are masked before a piece of
// output is buffered; the end of a piece that may be the start of a secret waits for the next.
#include <vector>

#include "core/text.h"
#include "worker/cluster.h"

namespace vexa::worker {

namespace {

constexpr std::size_t kMaxOutputEntries = 50;

}  // namespace

void LocalCluster::emitTaskOutput(std::int64_t taskID, std::string_view text,
                                  std::string_view /*stream*/) {
  if (taskID <= 0) return;
  if (core::trim(text).empty() && text.find('\n') == std::string_view::npos) return;
  std::lock_guard lock(outputMu);
  const std::string safe = outputRedactors[taskID].feed(text);
  if (safe.empty()) return;
  std::vector<std::string> parts = core::split(safe, "\n");
  auto& buf = outputBufs[taskID];
  for (auto& part : parts) {
    if (core::trim(part).empty()) continue;
    buf.push_back(std::move(part));
    if (buf.size() > kMaxOutputEntries) buf.pop_front();
  }
}

std::string LocalCluster::getOutputTail(std::int64_t taskID) {
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(outputMu);
    auto it = outputBufs.find(taskID);
    if (it == outputBufs.end()) return "";
    snapshot.assign(it->second.begin(), it->second.end());
  }
  return core::join(snapshot, "\n");
}

void LocalCluster::dropTaskOutput(std::int64_t taskID) {
  std::lock_guard lock(outputMu);
  outputBufs.erase(taskID);
  outputRedactors.erase(taskID);
}

}  // namespace vexa::worker
