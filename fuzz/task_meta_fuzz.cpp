// The task description readers: the hidden meta block, the visible description and the scope
// text built from the block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "worker/task_text.h"

using namespace vexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view description(reinterpret_cast<const char*>(data), size);
  worker::taskMeta meta = worker::extractTaskMeta(description);
  (void)worker::scopeTextForMeta(meta);
  (void)worker::scopeEntryPaths(meta.ScopeFiles);

  std::string visible = worker::visibleTaskDescription(description);
  fuzz::Check(visible.find("<!-- meta:") == std::string::npos, "a meta block stays visible");
  fuzz::Check(visible.size() <= description.size(), "visible text grew");
  fuzz::Check(worker::visibleTaskDescription(visible) == visible, "hiding is not idempotent");
  return 0;
}
