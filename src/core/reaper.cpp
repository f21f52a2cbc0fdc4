#include "core/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_registry.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"

// Which processes belong to a task. Options weighed:
// - a cgroup per task ends everything in it, but needs a writable, delegated cgroup tree, which
//   a user has only under a service manager that hands one out (and not in most containers);
// - process groups and sessions are exactly what setsid leaves;
// - the parent chain loses the link to the task once a job's parent exits.
// An environment variable survives all three: descendants inherit it through fork and exec
// unless they clear their environment on purpose, and /proc/<pid>/environ shows it for every
// process of the same user. Together with the subreaper, which keeps detached jobs below the
// worker in the process tree, "below us and marked" names a task's processes without a service
// manager. A process that empties its environment escapes; nothing short of a cgroup catches it.

namespace vexa::core {
namespace {

thread_local std::string t_task_run;

// waitid's P_PIDFD (Linux 5.4), which not every C library names yet.
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  unsigned long long start = 0;  // start time in clock ticks after boot: tells reused ids apart
};

std::optional<long long> number(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// /proc/<pid>/stat after the command name, which may hold blanks and parentheses itself.
std::optional<ProcStat> readStat(pid_t pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  while (!rest.empty() && f.size() < 20) {
    auto sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  if (f.size() < 20 || f[0].empty()) return std::nullopt;
  auto ppid = number(f[1]), pgid = number(f[2]), sid = number(f[3]), start = number(f[19]);
  if (!ppid || !pgid || !sid || !start) return std::nullopt;
  return ProcStat{.pid = pid,
                  .state = f[0][0],
                  .ppid = static_cast<pid_t>(*ppid),
                  .pgid = static_cast<pid_t>(*pgid),
                  .sid = static_cast<pid_t>(*sid),
                  .start = static_cast<unsigned long long>(*start)};
}

std::map<pid_t, ProcStat> snapshot() {
  std::map<pid_t, ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = number(e->d_name);
    if (!pid || *pid <= 0) continue;
    if (auto st = readStat(static_cast<pid_t>(*pid))) out[st->pid] = *st;
  }
  ::closedir(dir);
  return out;
}

bool below(const std::map<pid_t, ProcStat>& procs, pid_t pid, pid_t self) {
  // The walk is bounded: a snapshot taken while processes come and go may hold a cycle.
  for (std::size_t hops = 0; hops < procs.size() && pid > 1; ++hops) {
    auto it = procs.find(pid);
    if (it == procs.end()) return false;
    if (it->second.ppid == self) return true;
    pid = it->second.ppid;
  }
  return false;
}

bool hasEnvEntry(pid_t pid, std::string_view entry) {
  auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  std::string_view rest(*env);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    if (rest.substr(0, nul) == entry) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

UniqueFd pidfdOpen(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool exited(const UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Opens the process and checks, through the descriptor, that it is still the one scanned:
// a kill through the descriptor cannot reach a process that took over a freed id.
UniqueFd openSame(const ProcStat& p) {
  UniqueFd fd = pidfdOpen(p.pid);
  if (!fd.valid()) return fd;
  auto again = readStat(p.pid);
  if (!again || again->start != p.start) return UniqueFd();
  return fd;
}

// The directory child group records go to; "" when none. Guarded by g_record_mu.
std::mutex g_record_mu;
std::string g_record_dir;

unsigned long long ownStartTime() {
  static const unsigned long long start = [] {
    auto st = readStat(::getpid());
    return st ? st->start : 0ULL;
  }();
  return start;
}

struct GroupRecord {
  pid_t pgid = 0;
  unsigned long long leader_start = 0;
  pid_t owner = 0;
  unsigned long long owner_start = 0;
};

std::optional<GroupRecord> parseRecord(std::string_view name, const std::string& text) {
  auto fields = split(trim(text), " ");
  if (fields.size() != 4 || fields[0] != name) return std::nullopt;
  auto pgid = number(fields[0]), leader = number(fields[1]), owner = number(fields[2]),
       owner_start = number(fields[3]);
  if (!pgid || !leader || !owner || !owner_start || *pgid <= 1 || *owner <= 1) return std::nullopt;
  return GroupRecord{static_cast<pid_t>(*pgid), static_cast<unsigned long long>(*leader),
                     static_cast<pid_t>(*owner), static_cast<unsigned long long>(*owner_start)};
}

bool running(pid_t pid, unsigned long long start) {
  auto st = readStat(pid);
  return st && st->state != 'Z' && st->start == start;
}

// Kills the recorded group when it still is the one recorded. A group id stays taken while any
// member lives, so members without a leader are what is left of the recorded group; a leader
// with another start time means the recorded group ended and its id was given out again.
bool killRecordedGroup(const GroupRecord& r, const std::map<pid_t, ProcStat>& procs) {
  if (auto leader = procs.find(r.pgid); leader != procs.end()) {
    if (leader->second.start != r.leader_start) return false;
  } else if (std::none_of(procs.begin(), procs.end(),
                          [&](const auto& p) { return p.second.pgid == r.pgid; })) {
    return false;
  }
  return ::kill(-r.pgid, SIGKILL) == 0;
}

// True when the process's VT_TASK_RUN mark names pid as its process: "<...>-<pid>-<task id>".
bool markNames(pid_t proc, pid_t pid) {
  auto env = readFile("/proc/" + std::to_string(proc) + "/environ");
  if (!env) return false;
  const std::string prefix = std::string(kTaskRunEnv) + "=";
  for (const auto& entry : split(*env, std::string_view("\0", 1))) {
    if (!entry.starts_with(prefix)) continue;
    auto parts = split(entry.substr(prefix.size()), "-");
    if (parts.size() >= 2 && parts[parts.size() - 2] == std::to_string(pid)) return true;
  }
  return false;
}

}  // namespace

Result<void> becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return fail(errnoError("set child subreaper", errno));
  }
  return {};
}

std::string_view currentTaskRun() { return t_task_run; }

TaskProcesses::TaskProcesses(std::string id, Duration timeout)
    : id_(std::move(id)), timeout_(timeout), previous_(std::exchange(t_task_run, id_)) {}

TaskProcesses::~TaskProcesses() {
  t_task_run = previous_;
  endAll();
}

std::size_t TaskProcesses::endAll() {
  const pid_t self = ::getpid();
  const std::string entry = std::string(kTaskRunEnv) + "=" + id_;
  const auto deadline = SteadyClock::now() + timeout_;
  std::map<pid_t, UniqueFd> killed;
  // A marked process may fork while it is being scanned: scan again until a pass finds nothing.
  while (SteadyClock::now() < deadline) {
    bool found = false;
    const auto procs = snapshot();
    for (const auto& [pid, p] : procs) {
      if (pid == self || p.state == 'Z' || killed.contains(pid)) continue;
      if (isRegisteredChildGroup(p.pgid) || !below(procs, pid, self)) continue;
      if (!hasEnvEntry(pid, entry)) continue;
      UniqueFd fd = openSame(p);
      if (!fd.valid()) continue;
      if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) != 0) continue;
      killed.emplace(pid, std::move(fd));
      found = true;
    }
    if (!found) break;
  }
  // Wait for the killed to exit and reap those that became ours; a killed child of another
  // killed process re-parents to us only once its parent is gone.
  while (SteadyClock::now() < deadline) {
    reapAdoptedZombies();
    bool pending = false;
    for (const auto& [pid, fd] : killed) {
      if (!exited(fd)) {
        pending = true;
        break;
      }
      auto st = readStat(pid);
      if (st && st->state == 'Z' && (st->ppid == self || killed.contains(st->ppid))) {
        pending = true;
        break;
      }
    }
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return killed.size();
}

std::size_t reapAdoptedZombies() {
  const pid_t self = ::getpid();
  const pid_t our_group = ::getpgrp();
  const pid_t our_session = ::getsid(0);
  std::size_t reaped = 0;
  for (const auto& [pid, p] : snapshot()) {
    if (p.ppid != self || p.state != 'Z' || isRegisteredChildGroup(p.pgid)) continue;
    // Children started by core/subprocess lead a group of their own in our session, and
    // other children of ours stay in our group; both are reaped by the code that started them.
    const bool ours = p.sid == our_session && (p.pgid == pid || p.pgid == our_group);
    if (ours) continue;
    UniqueFd fd = openSame(p);
    if (!fd.valid()) continue;
    siginfo_t info{};
    if (::waitid(kPidfdIdType, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      ++reaped;
    }
  }
  return reaped;
}

void recordChildGroupsIn(const std::string& dir) {
  if (!dir.empty()) (void)makeDirs(dir, 0700);
  (void)ownStartTime();
  std::lock_guard lock(g_record_mu);
  g_record_dir = dir;
}

void writeChildGroupRecord(pid_t pgid) {
  std::lock_guard lock(g_record_mu);
  if (g_record_dir.empty()) return;
  auto leader = readStat(pgid);
  if (!leader) return;
  const std::string text = std::to_string(pgid) + " " + std::to_string(leader->start) + " " +
                           std::to_string(::getpid()) + " " + std::to_string(ownStartTime()) + "\n";
  // No rename and no sync: a record is needed only while its group runs, and a torn one is
  // dropped by the reader.
  UniqueFd fd(::open(joinPath(g_record_dir, std::to_string(pgid)).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid()) (void)!::write(fd.get(), text.data(), text.size());
}

void removeChildGroupRecord(pid_t pgid) {
  std::lock_guard lock(g_record_mu);
  if (g_record_dir.empty()) return;
  ::unlink(joinPath(g_record_dir, std::to_string(pgid)).c_str());
}

std::size_t killLeftoverChildGroups(const std::string& dir) {
  std::vector<GroupRecord> gone;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (number(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = joinPath(dir, name);
    auto record = parseRecord(name, readFile(path).value_or(""));
    if (record && running(record->owner, record->owner_start)) continue;
    if (record) gone.push_back(*record);
    ::unlink(path.c_str());
  }
  if (gone.empty()) return 0;
  std::size_t killed = 0;
  const auto procs = snapshot();
  for (const auto& r : gone) killed += killRecordedGroup(r, procs) ? 1 : 0;
  std::set<std::pair<pid_t, unsigned long long>> owners;
  for (const auto& r : gone) {
    // An owner id that names a process again could be another worker's: its marks are left.
    if (!procs.contains(r.owner)) owners.emplace(r.owner, r.owner_start);
  }
  for (const auto& [pid, p] : procs) {
    if (pid == ::getpid() || p.state == 'Z') continue;
    for (const auto& [owner, start] : owners) {
      if (p.start < start || !markNames(pid, owner)) continue;
      UniqueFd fd = openSame(p);
      if (fd.valid() && ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0) {
        ++killed;
      }
      break;
    }
  }
  return killed;
}

}  // namespace vexa::core
