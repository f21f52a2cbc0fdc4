#include "cli/interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/signals.h"

namespace vexa::cli {

using namespace std::chrono_literals;

int runInterruptible(const std::function<int(const core::Context& stop)>& command) {
  core::Context stop = core::shutdownSignalContext();
  core::Context done;
  std::jthread guard([stop, done] {
    core::Context either = done.WithCancel();
    auto forward = stop.OnCancel([either] { either.Cancel(); });
    either.Wait();
    if (done.Done() || !done.SleepFor(500ms)) return;
    std::fflush(nullptr);
    std::_Exit(core::kInterruptedStatus);
  });
  int status = command(stop);
  done.Cancel();
  return status;
}

}  // namespace vexa::cli
