/*
 * Opens files below a directory descriptor and refuses paths that would leave it. openBeneath asks
 * the cached probe in openat2Supported which route to take: openat2Beneath, where the kernel
 * enforces the boundary within one lookup, or openBeneathNoLinks, which walks the elements itself.
 * Both routes report an escape through leadsOutside, so callers see one message and one kind.
 * descriptorPath stands apart and asks /proc for the name of an open descriptor.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace vexa::core {

bool openat2Supported() {
  // The probe makes a real lookup, so a kernel without the call and a sandbox filter that blocks
  // it both count as unsupported.
  static const bool have = [] {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return false;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    UniqueFd probe(static_cast<int>(::syscall(SYS_openat2, root.get(), ".", &how, sizeof how)));
    return probe.valid();
  }();
  return have;
}

std::expected<UniqueFd, int> openat2Beneath(int root_fd, const std::string& path, int flags,
                                            mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode without O_CREAT with EINVAL, where openat would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced a ".." step of the lookup, which may be tried again.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    // Allows 64 retries, so 65 calls at most; after that the caller gets EAGAIN or EINTR itself.
    if ((err == EAGAIN || err == EINTR) && attempt < 64) continue;
    return std::unexpected(err);
  }
}

namespace {

Error leadsOutside(std::string_view path, std::string_view root) {
  return Error("open " + std::string(path) + ": leads outside " + std::string(root),
               ErrorKind::InvalidArgument);
}

}  // namespace

Result<UniqueFd> openBeneath(int root_fd, std::string_view path, int flags, mode_t mode,
                             std::string_view root) {
  if (!openat2Supported()) return openBeneathNoLinks(root_fd, path, flags, mode, root);
  // An empty path means the directory itself; the kernel would answer "" with ENOENT.
  const std::string p(path.empty() ? "." : path);
  auto fd = openat2Beneath(root_fd, p, flags, mode);
  if (fd) return std::move(*fd);
  if (fd.error() == EXDEV) return fail(leadsOutside(path, root));
  return fail(errnoError("open " + p, fd.error()));
}

Result<UniqueFd> openBeneathNoLinks(int root_fd, std::string_view path, int flags, mode_t mode,
                                    std::string_view root) {
  if (isAbsPath(path)) return fail(leadsOutside(path, root));
  std::vector<std::string> elems;
  for (auto& elem : split(path, "/")) {
    // Refused even where it would stay inside: "sub/../in.txt" fails here, though openat2 accepts
    // it.
    if (elem == "..") return fail(leadsOutside(path, root));
    if (!elem.empty() && elem != ".") elems.push_back(std::move(elem));
  }
  if (elems.empty()) elems.emplace_back(".");
  const std::string shown = "open " + std::string(path);
  UniqueFd dir;
  int at = root_fd;
  // For "a/b/c" the loop opens a, then b below it, and leaves c for the final openat with the
  // caller's flags. A single element skips the loop and opens straight below root_fd.
  for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
    // The openat argument is evaluated before reset runs, so the directory behind at is still open
    // during the lookup.
    dir.reset(::openat(at, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return fail(errnoError(shown, errno));
    at = dir.get();
  }
  UniqueFd fd(::openat(at, elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errnoError(shown, errno));
  return fd;
}

Result<std::string> descriptorPath(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return fail(errnoError(std::string("readlink ") + link, errno));
  // readlink writes no terminating NUL, so the length has to come from n.
  std::string_view got(buf, static_cast<std::size_t>(n));
  // A name the kernel decorates (the file went away meanwhile) or one that may be cut short
  // says nothing certain.
  if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf || got.front() != '/' ||
      got.ends_with(" (deleted)")) {
    // Pipes and sockets end here too: their links read like "pipe:[123]", without a leading slash.
    return fail(std::string("readlink ") + link + ": no usable path");
  }
  return std::string(got);
}

}  // namespace vexa::core
