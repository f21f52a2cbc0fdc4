#include "core/child_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vexa::core {
namespace {

// A fixed table of atomics rather than a container under a lock: killChildGroups runs inside
// signal handlers and must neither lock nor allocate. A worker has a few dozen children at most.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<pid_t>, kSlots> g_groups{};

// Held while a child is started and registered, and for good by a forced exit, so that no child
// can be started between the exit's kill and the end of the process.
std::mutex& spawnMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: used up to the last instant
  return *mu;
}

bool insert(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return true;
  }
  return false;
}

constexpr int kFatalSignals[] = {SIGHUP,  SIGINT, SIGTERM, SIGQUIT, SIGABRT,
                                 SIGSEGV, SIGBUS, SIGFPE,  SIGILL};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];

void onFatalSignal(int sig) {
  int saved_errno = errno;
  killChildGroups();
  // Back to what was there before (the default action, or a sanitizer's report), then deliver
  // the signal again. A fault repeats by itself when the handler returns.
  ::sigaction(sig, &g_previous[sig], nullptr);
  if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) ::raise(sig);
  errno = saved_errno;
}

}  // namespace

Result<pid_t> spawnRegisteredGroup(const std::function<Result<pid_t>()>& spawn) {
  std::lock_guard lock(spawnMutex());
  auto pid = spawn();
  if (!pid) return pid;
  if (!insert(*pid)) {
    ::kill(-*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("start child: too many child processes (" + std::to_string(kSlots) + ")");
  }
  return pid;
}

void unregisterChildGroup(pid_t pgid) {
  if (pgid <= 0) return;
  for (auto& slot : g_groups) {
    pid_t want = pgid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

bool isRegisteredChildGroup(pid_t pgid) {
  if (pgid <= 0) return false;
  for (const auto& slot : g_groups) {
    if (slot.load() == pgid) return true;
  }
  return false;
}

void killChildGroups() {
  for (auto& slot : g_groups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

void exitKillingChildGroups(int status) {
  spawnMutex().lock();  // never released: the process ends below
  killChildGroups();
  std::_Exit(status);
}

void killChildGroupsOnFatalSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kFatalSignals) {
      struct sigaction previous {};
      if (::sigaction(sig, nullptr, &previous) != 0) continue;
      if (previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO)) continue;
      g_previous[sig] = previous;
      struct sigaction action {};
      action.sa_handler = onFatalSignal;
      sigemptyset(&action.sa_mask);
      // NODEFER lets the raise in the handler reach the restored action at once.
      action.sa_flags = SA_NODEFER | SA_ONSTACK;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

std::size_t childGroupCount() {
  std::size_t n = 0;
  for (const auto& slot : g_groups) n += slot.load() > 0 ? 1 : 0;
  return n;
}

}  // namespace vexa::core
