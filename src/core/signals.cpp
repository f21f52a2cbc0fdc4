#include "core/signals.h"

#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vexa::core {
namespace {

struct Hub {
  std::mutex mu;
  std::vector<Context> listeners;  // guarded by mu
  std::jthread watcher;

  void run(std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec period{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &period) < 0) continue;
      std::vector<Context> fire;
      {
        std::lock_guard lock(mu);
        fire.swap(listeners);
      }
      for (const auto& ctx : fire) ctx.Cancel();
    }
  }
};

Hub& hub() {
  // Never destroyed: the watcher may still run while static objects go away at exit.
  static Hub* h = new Hub;
  return *h;
}

}  // namespace

void blockShutdownSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Hub& h = hub();
    // The hub lives as long as the process, and so does its watcher thread.
    h.watcher = std::jthread([&h](std::stop_token stop) { h.run(stop); });
  });
}

Context shutdownSignalContext() {
  Context ctx;
  std::lock_guard lock(hub().mu);
  hub().listeners.push_back(ctx);
  return ctx;
}

}  // namespace vexa::core
