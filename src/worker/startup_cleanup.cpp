#include "worker/startup_cleanup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "bridge/kernel_ipc.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/reaper.h"
#include "core/text.h"
#include "git/run_git.h"
#include "git/worktree.h"

namespace vexa::worker {

namespace {

namespace fs = std::filesystem;

// The worker lock this process holds; replaced by a later call. Guarded by g_lock_mu.
std::mutex g_lock_mu;
core::UniqueFd g_lock;

// Takes the shared worker lock; gives whether no other process held it (an exclusive lock was
// granted first). flock locks end with the process, however it ends.
bool holdWorkerLock(const std::string& run_dir) {
  std::lock_guard lock(g_lock_mu);
  g_lock = core::UniqueFd();  // a lock of this process's own does not count as another worker
  if (!core::makeDirs(run_dir, 0700)) return false;
  core::UniqueFd fd(::open(core::joinPath(run_dir, "worker.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  const bool alone = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  // The shared lock waits for nothing but a worker that has just found itself alone and is
  // turning its exclusive lock into a shared one.
  while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
  }
  g_lock = std::move(fd);
  return alone;
}

std::vector<fs::path> entries(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// The repository a linked worktree belongs to, from its ".git" file
// ("gitdir: <repo>/.git/worktrees/<name>"); "" when it does not say.
std::string repositoryOf(const fs::path& worktree) {
  auto text = core::readFile((worktree / ".git").string());
  if (!text || !core::startsWith(*text, "gitdir: ")) return "";
  fs::path admin(core::trim(text->substr(8)));
  if (admin.parent_path().filename() != "worktrees") return "";
  fs::path common = admin.parent_path().parent_path();
  return (common.filename() == ".git" ? common.parent_path() : common).string();
}

std::size_t removeTaskWorktrees(const core::Context& ctx, const std::string& base) {
  std::size_t removed = 0;
  for (const auto& path : entries(base)) {
    std::error_code ec;
    if (!core::startsWith(path.filename().string(), "task-") || !fs::is_directory(path, ec) ||
        fs::is_symlink(path, ec)) {
      continue;
    }
    const std::string repo = repositoryOf(path);
    if (!repo.empty() && core::isDirectory(repo)) {
      (void)git::cleanupWorktree(ctx, repo, path.string());
      (void)git::runGit(ctx, repo, {"worktree", "prune"});
    }
    fs::remove_all(path, ec);
    if (!fs::exists(path, ec)) ++removed;
  }
  return removed;
}

// True when nobody accepts connections on the socket at path any more.
bool refusesConnections(const std::string& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd.valid() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
         errno == ECONNREFUSED;
}

std::size_t removeDeadSockets(const std::string& dir) {
  std::size_t removed = 0;
  for (const auto& path : entries(dir)) {
    const std::string name = path.filename().string();
    struct stat st {};
    if (!core::startsWith(name, "vexa-") || !core::endsWith(name, ".sock") ||
        ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // A worker between its bind and its listen refuses too: its process must be gone as well.
    const std::string pid = name.substr(5, name.size() - 5 - 5);
    if (core::isDirectory("/proc/" + pid)) continue;
    if (refusesConnections(path.string()) && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

WorkerLeftoverPaths defaultWorkerLeftoverPaths() {
  const std::string base = git::worktreeBase();  // <home>/.vntrl/workspace
  return {.runDir = core::joinPath(core::dirName(base), "run"),
          .worktreeBase = base,
          .socketDir = bridge::kernelIPCSocketDir()};
}

WorkerLeftovers cleanUpAfterEarlierWorkers(const core::Context& ctx,
                                           const WorkerLeftoverPaths& paths) {
  WorkerLeftovers out;
  const bool alone = holdWorkerLock(paths.runDir);
  const std::string records = core::joinPath(paths.runDir, "children");
  out.processes = core::killLeftoverChildGroups(records);
  out.sockets = removeDeadSockets(paths.socketDir);
  if (alone) out.worktrees = removeTaskWorktrees(ctx, paths.worktreeBase);
  core::recordChildGroupsIn(records);
  return out;
}

std::string describe(const WorkerLeftovers& cleaned) {
  return fmt::format(
      "cleaned up after an earlier worker: {} process(es), {} worktree(s), {} socket(s)",
      cleaned.processes, cleaned.worktrees, cleaned.sockets);
}

}  // namespace vexa::worker
