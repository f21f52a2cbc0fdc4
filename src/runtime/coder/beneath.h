// File operations confined beneath one directory. A WorktreeDir holds a handle on the (resolved)
// worktree root; every path is opened through it with openat2 and RESOLVE_BENEATH, so a symbolic
// link swapped into the path after the path rules accepted it fails the operation (escape)
// instead of redirecting it. Writes go to a temporary file in the target's directory and are
// renamed over the target: a crash or a full disk leaves the old content or the new.
// Where the system lacks openat2, paths are opened from the handle without that guarantee and
// the path rules alone protect the worktree (beneathSupported() says which).
//   auto dir = WorktreeDir::Open(resolved_root);
//   auto text = dir->readAll("src/main.cpp");
//   if (!text && text.error().escape) ...   // path_escape
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"

namespace vexa::runtime {

// A failed file operation: the errno value, whether resolution left the root, and a one-line
// text ("open src/a.txt: No such file or directory").
struct FsError {
  int err = 0;
  bool escape = false;
  std::string text;
};
template <typename T>
using FsResult = std::expected<T, FsError>;

using core::UniqueFd;

// True when openat2 with RESOLVE_BENEATH works on this system (checked once).
[[nodiscard]] bool beneathSupported();
// Makes beneathSupported() report false, so tests can run the fallback; restores with false.
void forceBeneathFallbackForTesting(bool force);

struct DirEntry {
  std::string name;
  bool directory = false;  // links and special files are not directories
};

struct WorktreeOptions {
  // Runs with the path just before each lookup beneath the root (every open, including the
  // parent directory of a change), after the caller's checks: a test's window between the
  // check and the open.
  std::function<void(std::string_view path)> before_open;
};

// Paths below are relative to the root, already cleaned: "." is the root itself.
class WorktreeDir {
 public:
  [[nodiscard]] static FsResult<WorktreeDir> Open(const std::string& root,
                                                  WorktreeOptions options = {});

  // Opens path beneath the root (O_CLOEXEC added). Links are followed while they stay inside.
  [[nodiscard]] FsResult<UniqueFd> open(std::string_view path, int flags, mode_t mode = 0) const;
  // The status of path, links followed.
  [[nodiscard]] FsResult<struct stat> stat(std::string_view path) const;
  // True when anything, a dangling link included, has the name; false also when the parent
  // directory is missing or not a directory.
  [[nodiscard]] FsResult<bool> entryExists(std::string_view path) const;
  // The whole content of the regular file at path; st, when given, receives its status. A
  // file longer than max_bytes fails with EFBIG before any memory is set aside for it.
  [[nodiscard]] FsResult<std::string> readAll(
      std::string_view path, struct stat* st = nullptr,
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) const;
  // Entries other than "." and "..", in directory order.
  [[nodiscard]] FsResult<std::vector<DirEntry>> list(std::string_view path) const;

  // Creates dir and its missing parents (mode subject to the umask).
  [[nodiscard]] FsResult<void> makeDirs(std::string_view dir, mode_t mode) const;
  // Replaces the file at path atomically; the new file gets exactly mode. A file that may not
  // be opened for writing is refused (EACCES), as an in-place write would be.
  [[nodiscard]] FsResult<void> replaceFile(std::string_view path, std::string_view data,
                                           mode_t mode) const;
  // Creates path atomically with exactly mode; EEXIST when a name is already there.
  [[nodiscard]] FsResult<void> createFile(std::string_view path, std::string_view data,
                                          mode_t mode) const;
  // Renames from to to; EEXIST when to is taken (where the file system can tell atomically).
  [[nodiscard]] FsResult<void> rename(std::string_view from, std::string_view to) const;
  [[nodiscard]] FsResult<void> unlink(std::string_view path) const;
  [[nodiscard]] FsResult<void> rmdir(std::string_view path) const;

 private:
  WorktreeDir(UniqueFd fd, WorktreeOptions options)
      : fd_(std::move(fd)), options_(std::move(options)) {}
  // The directory holding path, opened beneath the root, and path's last element.
  [[nodiscard]] FsResult<std::pair<UniqueFd, std::string>> parentOf(std::string_view path) const;
  [[nodiscard]] FsResult<void> writeAtomic(std::string_view path, std::string_view data,
                                           mode_t mode, bool replace) const;
  UniqueFd fd_;
  WorktreeOptions options_;
};

}  // namespace vexa::runtime
