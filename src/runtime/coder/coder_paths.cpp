#include "runtime/coder/coder_paths.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/files.h"
#include "core/text.h"

namespace vexa::runtime {

namespace {

KernelError invalidPath() {
  return KernelError{.Code = "invalid_path",
                     .Message = "path must be relative and inside the worktree"};
}

KernelError withDetails(std::string code, std::string message, const core::Error& err) {
  return KernelError{.Code = std::move(code),
                     .Message = std::move(message),
                     .Details = core::OJson(err.message())};
}

KernelError gitPathDenied() {
  return KernelError{.Code = "git_path_denied", .Message = "path must not have a .git element"};
}

KernelError notRegular() {
  return KernelError{.Code = "not_regular_file",
                     .Message = "path is not a regular file or directory"};
}

// True when core::cleanPath would give path back unchanged: no empty, "." or ".." element and
// no trailing separator ("/" alone is clean; "" and "." take the general way).
bool isClean(std::string_view path) {
  if (path == "/") return true;
  std::size_t i = !path.empty() && path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view elem = path.substr(i, j == std::string_view::npos ? j : j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// core::joinPath without cleaning again what is clean already.
std::string joinClean(std::string_view dir, std::string_view rel) {
  if (!isClean(dir) || !isClean(rel) || core::isAbsPath(rel)) return core::joinPath(dir, rel);
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  out.append(dir);
  if (dir != "/") out.push_back('/');
  out.append(rel);
  return out;
}

struct Start {
  std::string rel;
  std::string abs;
  std::string root;  // resolved
};

// The steps both resolvers share: clean, refuse what cannot be inside, join, resolve the root.
std::expected<Start, KernelError> start(std::string_view root, std::string_view path) {
  std::string rel = cleanRelPath(path);
  // A path "as given" with blanks in front of its "/" is absolute too, and no file name holds
  // a zero byte: the system calls would see a shorter path than the one checked here.
  if (rel.empty() || rel == ".." || rel.starts_with("../") || core::isAbsPath(path) ||
      core::isAbsPath(rel) || rel.find('\0') != std::string::npos) {
    return std::unexpected(invalidPath());
  }
  if (hasGitElement(rel)) return std::unexpected(gitPathDenied());
  auto resolved_root = core::resolveSymlinks(root);
  if (!resolved_root) {
    return std::unexpected(
        withDetails("invalid_root", "failed to resolve worktree root", resolved_root.error()));
  }
  return Start{.rel = rel, .abs = joinClean(root, rel), .root = std::move(*resolved_root)};
}

// relPath of a path already known to lie within root.
std::string beneath(const std::string& root, const std::string& path) {
  return core::relPath(root, path).value_or(".");
}

// Where path lies beneath root, when both are absolute and clean (as realpath writes them) and
// path is root or below it: then relPath would give the same text. Otherwise nullopt, and the
// general check decides.
std::optional<std::string> beneathClean(std::string_view root, std::string_view path) {
  if (!isClean(root) || !isClean(path) || !core::isAbsPath(root) || !core::isAbsPath(path)) {
    return std::nullopt;
  }
  if (path == root) return ".";
  if (root == "/") return std::string(path.substr(1));
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

// Within and beneath as pathWithin and beneath decide them, the common case without cleaning
// both paths again.
std::optional<std::string> beneathIfWithin(const std::string& root, const std::string& path) {
  if (auto below = beneathClean(root, path)) return below;
  if (!pathWithin(root, path)) return std::nullopt;
  return beneath(root, path);
}

}  // namespace

std::string cleanRelPath(std::string_view path) {
  std::string_view trimmed = core::trimView(path);
  if (trimmed.empty()) return "";
  if (isClean(trimmed) && !core::isAbsPath(trimmed)) return std::string(trimmed);
  std::string clean = core::cleanPath(trimmed);
  if (clean.starts_with("./")) clean.erase(0, 2);
  return clean;
}

bool hasGitElement(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (element.size() == 4 && core::asciiLower(element) == ".git") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool pathWithin(std::string_view root, std::string_view path) {
  std::string r = core::cleanPath(root);
  std::string p = core::cleanPath(path);
  if (r == p) return true;
  auto rel = core::relPath(r, p);
  return rel && *rel != ".." && !rel->starts_with("../");
}

PathResult resolveExistingPath(std::string_view root, std::string_view path) {
  auto s = start(root, path);
  if (!s) return std::unexpected(s.error());
  ResolvedPath out{.Rel = s->rel, .FSPath = s->abs, .Beneath = s->rel, .Root = s->root};
  auto resolved = core::resolveSymlinks(s->abs);
  if (!resolved) {
    if (!core::isKind(resolved.error(), core::ErrorKind::NotFound)) {
      return std::unexpected(
          withDetails("invalid_path", "failed to resolve path", resolved.error()));
    }
    // Nothing there yet, but a link on the way may still lead into git's metadata.
    if (auto parent = resolveNewPath(root, path);
        !parent && parent.error().Code == "git_path_denied") {
      return std::unexpected(parent.error());
    }
    out.Exists = false;
    return out;
  }
  auto below = beneathIfWithin(s->root, *resolved);
  if (!below) {
    return std::unexpected(
        KernelError{.Code = "path_escape", .Message = "path resolves outside the worktree"});
  }
  out.Beneath = std::move(*below);
  // A link may lead into git's metadata under another name.
  if (hasGitElement(out.Beneath)) return std::unexpected(gitPathDenied());
  // Checked before anything opens the path: opening a FIFO blocks until a writer comes, and
  // opening a device may act on it.
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return std::unexpected(withDetails("invalid_path", "failed to resolve path",
                                       core::errnoError("stat " + *resolved, errno)));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(notRegular());
  out.FSPath = std::move(*resolved);
  return out;
}

PathResult resolveNewPath(std::string_view root, std::string_view path) {
  auto s = start(root, path);
  if (!s) return std::unexpected(s.error());
  KernelError escape{.Code = "path_escape", .Message = "path parent resolves outside the worktree"};
  // Walk up from the parent to the nearest directory that exists; the elements passed on the
  // way are the ones the operation will create.
  std::string dir = core::dirName(s->abs);
  std::string missing = core::baseName(s->abs);
  while (true) {
    auto resolved = core::resolveSymlinks(dir);
    if (resolved) {
      if (!pathWithin(s->root, *resolved)) return std::unexpected(escape);
      std::string below = core::joinPath(beneath(s->root, *resolved), missing);
      if (hasGitElement(below)) return std::unexpected(gitPathDenied());
      // A link already holding the name is not followed by the operation, but one that leads
      // into git's metadata is refused like every other way there.
      if (auto target = core::resolveSymlinks(s->abs);
          target && pathWithin(s->root, *target) && hasGitElement(beneath(s->root, *target))) {
        return std::unexpected(gitPathDenied());
      }
      return ResolvedPath{
          .Rel = s->rel, .FSPath = s->abs, .Beneath = std::move(below), .Root = s->root};
    }
    std::string up = core::dirName(dir);
    if (!core::isKind(resolved.error(), core::ErrorKind::NotFound) || up == dir) {
      return std::unexpected(
          withDetails("invalid_path", "failed to resolve parent path", resolved.error()));
    }
    missing = core::joinPath(core::baseName(dir), missing);
    dir = std::move(up);
  }
}

}  // namespace vexa::runtime
