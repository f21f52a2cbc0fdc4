/*
 * Wraps directory-relative system calls so that each operation starts from one O_PATH handle on
 * the root. Lookups go through WorktreeDir::open, which picks openat2 or plain openat on each
 * call. Operations that change a name first use parentOf to open the containing directory, then
 * act on the bare last element relative to that descriptor. Both whole-file writes share
 * writeAtomic, which fills a temporary sibling and then gives it the final name. Failures come
 * back as FsError values, with errno captured before any cleanup can overwrite it.
 */
#include "runtime/coder/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/beneath.h"
#include "core/error.h"

namespace vexa::runtime {

namespace {

// Read on every open, so switching it also affects WorktreeDir objects that already exist.
std::atomic<bool> g_force_fallback{false};

// Only a lookup beneath the root reports EXDEV for leaving it; a rename reports it for a move
// across file systems.
FsError fsError(std::string_view op, std::string_view path, int err, bool lookup) {
  if (lookup && err == EXDEV) {
    return FsError{.err = err,
                   .escape = true,
                   .text = std::string(op) + " " + std::string(path) +
                           ": resolves outside the worktree"};
  }
  return FsError{.err = err,
                 .escape = false,
                 .text = std::string(op) + " " + std::string(path) + ": " + core::errnoText(err)};
}

// For calls other than a confined lookup: escape stays false, so an EXDEV here is reported as an
// ordinary error.
std::unexpected<FsError> failed(std::string_view op, std::string_view path, int err) {
  return std::unexpected(fsError(op, path, err, false));
}

// Eight bytes become 16 hex digits between ".vexa-" and ".tmp". The name need not be unique,
// because writeAtomic creates it with O_EXCL and asks for another on a collision.
std::string tempName() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without random bytes, the process id separates processes and the counter separates calls.
    // The 32-bit value fills the buffer twice: 0x01020304 gives 04 03 02 01 04 03 02 01.
    static std::atomic<unsigned> counter{0};
    unsigned n = counter++ ^ static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(n >> (i % 4 * 8));
  }
  char hex[2 * sizeof bytes + 1];
  // The size 3 covers two digits and a terminator; each round overwrites the previous terminator,
  // and the last one lands in the extra byte of hex.
  for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::string(".vexa-") + hex + ".tmp";
}

}  // namespace

bool beneathSupported() {
  return core::openat2Supported() && !g_force_fallback.load();
}

void forceBeneathFallbackForTesting(bool force) { g_force_fallback.store(force); }

FsResult<WorktreeDir> WorktreeDir::Open(const std::string& root, WorktreeOptions options) {
  // O_PATH gives a handle that serves as a base for the *at calls without needing read permission
  // on the directory.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed("open", root, errno);
  return WorktreeDir(UniqueFd(fd), std::move(options));
}

FsResult<UniqueFd> WorktreeDir::open(std::string_view path, int flags, mode_t mode) const {
  // A string_view need not end in a null byte, which the system call requires.
  std::string p(path);
  if (options_.before_open) options_.before_open(path);
  // In the fallback an error never carries escape, since plain openat does not confine the lookup.
  if (!beneathSupported()) {
    int fd = ::openat(fd_.get(), p.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return failed("open", path, errno);
    return UniqueFd(fd);
  }
  auto fd = core::openat2Beneath(fd_.get(), p, flags, mode);
  if (!fd) return std::unexpected(fsError("open", path, fd.error(), true));
  return std::move(*fd);
}

FsResult<struct stat> WorktreeDir::stat(std::string_view path) const {
  // O_PATH asks for no access to the content, so an unreadable file still has a status and a FIFO
  // does not block.
  auto fd = open(path, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed("stat", path, errno);
  return st;
}

// Splits off the last element without resolving it, so callers act on the name itself, even when
// it is a link. "src/a.txt" gives a handle on "src" and "a.txt"; "a.txt" gives the root and
// "a.txt".
FsResult<std::pair<UniqueFd, std::string>> WorktreeDir::parentOf(std::string_view path) const {
  auto slash = path.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "." : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // These have no entry name to act on. Refusing them also keeps the root itself, ".", from being
  // renamed or removed.
  if (name.empty() || name == "." || name == "..") return failed("open", path, EINVAL);
  auto fd = open(parent, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return std::pair(std::move(*fd), std::string(name));
}

FsResult<bool> WorktreeDir::entryExists(std::string_view path) const {
  auto parent = parentOf(path);
  if (!parent) {
    // An escape carries EXDEV, so it is passed on as an error and not mistaken for a missing name.
    if (parent.error().err == ENOENT || parent.error().err == ENOTDIR) return false;
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return failed("lstat", path, errno);
}

FsResult<std::string> WorktreeDir::readAll(std::string_view path, struct stat* st_out,
                                           std::size_t max_bytes) const {
  // Non-blocking, so a FIFO planted in the tree cannot hang the call; it is refused below.
  auto fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Taken from the open descriptor, so the type, size and mode belong to the very file that is
  // read, even if the name is swapped meanwhile.
  if (::fstat(fd->get(), &st) != 0) return failed("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return failed("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FsError{.err = EINVAL, .text = "read " + std::string(path) +
                                                          ": not a regular file"});
  }
  if (st_out != nullptr) *st_out = st;
  auto too_large = [&] {
    return std::unexpected(FsError{.err = EFBIG,
                                   .text = "read " + std::string(path) + ": file is larger than " +
                                           std::to_string(max_bytes) + " bytes"});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow after the size check.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_large();
    // Getting here keeps out.size() at or below max_bytes, so the subtraction above cannot wrap.
    // With a limit of 100 and 90 bytes held, a read of 10 is kept and one of 11 fails.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FsResult<std::vector<DirEntry>> WorktreeDir::list(std::string_view path) const {
  auto fd = open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return failed("readdir", path, errno);
  // Ownership moves only once fdopendir succeeds; before that, fd still closes the descriptor on
  // the error return.
  fd->release();  // owned by dir now
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is looked up. If that fails, it is
    // still listed, as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{.name = std::string(name), .directory = directory});
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return failed("readdir", path, err);
  return out;
}

// Walks the path one element at a time: "a/b" handles "a" and then "a/b", each opened from the
// root again. An empty path or "." creates nothing. Directories made before a failure stay.
FsResult<void> WorktreeDir::makeDirs(std::string_view dir, mode_t mode) const {
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view elem = dir.substr(pos, slash - pos);
    // After the last element pos becomes dir.size() + 1, which ends the loop.
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    std::string parent = prefix.empty() ? "." : prefix;
    prefix = prefix.empty() ? std::string(elem) : prefix + "/" + std::string(elem);
    auto existing = open(prefix, O_PATH | O_DIRECTORY);
    if (existing) continue;
    // Only a missing name is created; a regular file in the way (ENOTDIR) or an escape ends the
    // walk.
    if (existing.error().err != ENOENT) return std::unexpected(existing.error());
    auto pfd = open(parent, O_PATH | O_DIRECTORY);
    if (!pfd) return std::unexpected(pfd.error());
    std::string name(elem);
    // EEXIST is tolerated because another process may have made the directory first. A dangling
    // link also gives EEXIST, and the open below then rejects it.
    if (::mkdirat(pfd->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return failed("mkdir", prefix, errno);
    }
    // Whatever now holds the name must be a directory inside the root.
    auto made = open(prefix, O_PATH | O_DIRECTORY);
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

// The temporary file sits in the target's own directory because a rename cannot cross file
// systems. Until the final rename or link, nothing at path has changed.
FsResult<void> WorktreeDir::writeAtomic(std::string_view path, std::string_view data, mode_t mode,
                                        bool replace) const {
  auto parent = parentOf(path);
  if (!parent) return std::unexpected(parent.error());
  int dirfd = parent->first.get();
  const std::string& name = parent->second;
  // Renaming needs write permission on the directory alone, so this open checks the file's own
  // permission. It also makes a missing target fail with ENOENT and a link in the last position
  // fail, without truncating anything.
  if (replace) {
    int probe = ::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return failed("open", path, errno);
    ::close(probe);
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = tempName();
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name collision is worth another try; other errors would repeat.
    if (fd < 0 && errno != EEXIST) return failed("create", path, errno);
  }
  if (fd < 0) return failed("create", path, EEXIST);
  // err is passed by value, so callers read errno before the close and unlink here can change it.
  auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return failed(op, path, err);
  };
  // The umask may have narrowed the mode; set it exactly before writing a byte.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (!core::writeAll(fd, data)) return abandon("write", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int closed = ::close(fd);
  // Marks the descriptor as gone, so a later abandon does not close a number that may have been
  // reused.
  fd = -1;
  if (closed != 0) return abandon("close", errno);
  if (replace) {
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return abandon("rename", errno);
    return {};
  }
  if (::renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two errors mean the flag is unavailable; EEXIST and the rest are final.
  if (errno != EINVAL && errno != ENOSYS) return abandon("create", errno);
  // A file system without RENAME_NOREPLACE: a hard link never replaces a name either.
  if (::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) != 0) return abandon("create", errno);
  ::unlinkat(dirfd, tmp.c_str(), 0);
  return {};
}

FsResult<void> WorktreeDir::replaceFile(std::string_view path, std::string_view data,
                                        mode_t mode) const {
  return writeAtomic(path, data, mode, true);
}

FsResult<void> WorktreeDir::createFile(std::string_view path, std::string_view data,
                                       mode_t mode) const {
  return writeAtomic(path, data, mode, false);
}

// Both parents are opened first, and a link named by from is moved as a link.
FsResult<void> WorktreeDir::rename(std::string_view from, std::string_view to) const {
  auto src = parentOf(from);
  if (!src) return std::unexpected(src.error());
  auto dst = parentOf(to);
  if (!dst) return std::unexpected(dst.error());
  if (::renameat2(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return failed("rename", from, errno);
  if (::renameat(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str()) !=
      0) {
    return failed("rename", from, errno);
  }
  return {};
}

FsResult<void> WorktreeDir::unlink(std::string_view path) const {
  auto parent = parentOf(path);
  if (!parent) return std::unexpected(parent.error());
  // Without AT_REMOVEDIR this refuses directories.
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0) {
    return failed("remove", path, errno);
  }
  return {};
}

FsResult<void> WorktreeDir::rmdir(std::string_view path) const {
  auto parent = parentOf(path);
  if (!parent) return std::unexpected(parent.error());
  // The kernel refuses a directory that still has entries, so nothing is removed recursively.
  if (::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) != 0) {
    return failed("remove", path, errno);
  }
  return {};
}

}  // namespace vexa::runtime
