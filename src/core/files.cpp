/*
 * Wraps POSIX file calls and does path arithmetic on text. Failures of system calls come back as
 * results that name the operation and the path. Cleaning a path is the base of the lexical half:
 * joining, parent directories, absolute and relative paths all pass through it, without looking at
 * the disk. Atomic writing goes by way of a directory descriptor, a randomly named temporary file
 * and a rename, whereas symlink resolution asks the kernel and then uses the lexical relative path
 * to shorten its answer.
 */
#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/beneath.h"
#include "core/fd.h"
#include "core/text.h"

namespace vexa::core {

std::optional<std::string> homeFromEnv() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string trimmed = trim(home);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> homeDir() {
  if (auto home = homeFromEnv()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r stores the strings that pw points to in this buffer, so the directory must be
  // copied into a std::string before the function returns.
  std::vector<char> buf(16384);
  // A return of 0 with a null result means that the user has no entry, hence both checks.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::string currentUserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    return result->pw_name;
  }
  const char* user = std::getenv("USER");
  return user ? trim(user) : std::string();
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

namespace {
// Gives ten characters from 0-9 and a-z, one per random byte; a byte of 37 gives 37 % 36 = 1, the
// character '1'. Names may still collide, so callers create exclusively and retry on EEXIST.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[10];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // getrandom cannot fail for this size once the pool is ready; fall back to the pid.
    for (auto& b : bytes) b = static_cast<unsigned char>(getpid() + (&b - bytes));
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out;
}
}  // namespace

Result<std::string> makeTempDir(std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(tempDir(), std::string(prefix) + randomSuffix());
    // mkdir fails with EEXIST if the name is taken in any form, even by a dangling link, so
    // success means that this call made the directory. Other errors would recur with a new suffix
    // and end the loop at once.
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(errnoError("mkdir " + path, errno));
  }
  return fail("mkdir " + tempDir() + ": too many collisions");
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirName(path);
  // The directory is opened once and the later steps work relative to this descriptor, so the
  // temporary file and the rename stay in the same directory even if its path is renamed
  // meanwhile. O_PATH suffices because nothing is read through it.
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return fail(errnoError("open " + dir, errno));
  return writeFileAtomicAt(dir_fd.get(), baseName(path), data, mode, path);
}

// Does the work of writeFileAtomic inside an open directory. name is the entry to replace, while
// shown only serves the error messages. The caller keeps ownership of dir_fd.
Result<void> writeFileAtomicAt(int dir_fd, const std::string& name, std::string_view data,
                               mode_t mode, const std::string& shown) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + name + ".tmp-" + randomSuffix();
    // O_EXCL makes the open fail on an existing entry, so a leftover file or a planned link is not
    // written through; only that collision leads to another suffix.
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      return fail(errnoError("open " + joinPath(dirName(shown), tmp), errno));
    }
  }
  if (fd < 0) return fail("open " + joinPath(dirName(shown), tmp) + ": too many collisions");
  // Shared exit for failures after the temporary file exists: closes it if still open, removes it
  // and reports. The error number comes in as an argument because close and unlinkat may overwrite
  // errno.
  auto abandon = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(errnoError(std::string(what) + " " + shown, err));
  };
  // The umask may have narrowed the mode; set it exactly before writing a byte.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (!writeAll(fd, data)) return abandon("write", errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file whose content was not yet stored.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  const int closed = ::close(fd);
  // Linux releases the descriptor even when close reports an error, so it is cleared first to keep
  // abandon from closing a number that may already belong to another file.
  fd = -1;
  if (closed != 0) return abandon("close", errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return abandon("rename", errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("open " + path, errno));
  return readOpenFile(fd.get(), path);
}

Result<std::string> readOpenFile(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(errnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Recurses towards the root until a parent exists, then creates directories on the way back. With
// only "a" present, "a/b/c" makes "a/b" first and then "a/b/c". The recursion also ends where a
// path is its own parent, as "/" and "." are.
Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return {};
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  if (parent != clean && !isDirectory(parent)) {
    if (auto ok = makeDirs(parent, mode); !ok) return ok;
  }
  // Another process may create the directory between the check and this call, so EEXIST counts as
  // success, provided that the entry is a directory and not a file.
  if (::mkdir(clean.c_str(), mode) != 0 && !(errno == EEXIST && isDirectory(clean))) {
    return fail(errnoError("mkdir " + clean, errno));
  }
  return {};
}

// Every stat failure reads as false, so a dangling link or a parent that may not be searched looks
// the same as a missing path.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the preceding name, but not another "..", which has nothing known to cancel.
      // For "a/../.." the first removes "a" and the second is kept, giving "..". In a rooted path
      // a surplus ".." is dropped, as the root is its own parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute second part does not replace the first: "a" and "/b" give "a/b", since the doubled
// slash is cleaned away.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part passed on, so that "/a" yields "/" and not an empty text, which
  // would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(errnoError("getwd", errno));
  return joinPath(buf, path);
}

Result<std::string> relPath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (b == t) return std::string(".");
  // "." has no elements to climb out of; left in place it would count as one and add a false "..".
  if (b == ".") b.clear();
  if (isAbsPath(b) != isAbsPath(t)) {
    return fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  }
  auto elems = [](const std::string& p) {
    std::vector<std::string> out;
    for (auto& e : split(p, "/")) {
      if (!e.empty()) out.push_back(e);
    }
    return out;
  };
  auto be = elems(b);
  auto te = elems(t);
  std::size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  for (std::size_t k = common; k < be.size(); ++k) {
    // Leaving a base element takes one "..", but undoing a ".." would need the name of the
    // directory it left, which the text does not tell.
    if (be[k] == "..") {
      return fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
    }
  }
  std::vector<std::string> out;
  // One ".." for each base element past the common start, then the rest of the target: from "/a/b"
  // to "/a/x" one element is shared, which gives "../x".
  for (std::size_t k = common; k < be.size(); ++k) out.emplace_back("..");
  for (std::size_t k = common; k < te.size(); ++k) out.push_back(te[k]);
  return out.empty() ? std::string(".") : join(out, "/");
}

namespace {

// The absolute path without links of what p names, as the kernel knows it: the path of a
// descriptor that holds it. Three system calls at any depth, where realpath reads every element
// of the path as a link. An O_PATH descriptor neither opens a FIFO nor acts on a device. Falls
// back to realpath where /proc cannot tell.
Result<std::string> realPath(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("lstat " + p, errno));
  if (auto known = descriptorPath(fd.get())) return known;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(errnoError("lstat " + p, errno));
  return std::string(buf);
}

}  // namespace

Result<std::string> resolveSymlinks(std::string_view path) {
  std::string p(path.empty() ? "." : path);
  auto real = realPath(p);
  if (!real) return real;
  std::string resolved = std::move(*real);
  char buf[PATH_MAX];
  if (isAbsPath(p)) return resolved;
  // Keep relative input relative to the working directory when possible.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return resolved;
  std::string real_cwd = cwd;
  // The resolved path has no links, so the working directory must be free of them too, or the
  // comparison could miss a shared start.
  if (::realpath(cwd, buf) != nullptr) real_cwd = buf;
  auto rel = relPath(real_cwd, resolved);
  // A result that climbs out of the working directory is given as the absolute path instead.
  if (rel && !rel->starts_with("..")) return *rel;
  return resolved;
}

}  // namespace vexa::core
