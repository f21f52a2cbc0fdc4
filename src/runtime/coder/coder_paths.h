// The path rules of the coder kernel: every path an agent names is cleaned lexically, must stay
// relative, and must still lie inside the worktree after its symbolic links are resolved.
// Git's metadata is out of reach: no path, as given or resolved, may pass through an element
// named ".git" in any letter case (what git reads there can run commands). An existing path
// must be a regular file or a directory.
// A resolved path carries three forms: the clean relative text for results and scope lookups,
// the file-system path, and the path beneath the resolved root through which the file
// operation itself is opened (see beneath.h), so a link swapped in after the check
// cannot redirect it.
//   auto p = resolveExistingPath(root, "./src//main.cpp");
//   if (!p) return std::unexpected(p.error());   // invalid_path, path_escape or invalid_root
//   p->Rel == "src/main.cpp"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/kernel/kernel_protocol.h"

namespace vexa::runtime {

// Surrounding white space removed; "" stays ""; otherwise cleaned lexically (doubled
// separators collapsed, "." dropped, ".." resolved against the element before it, trailing
// separator dropped, "." for a path that cleans to nothing).
[[nodiscard]] std::string cleanRelPath(std::string_view path);

// True when an element of path (split at "/") is ".git" in any letter case.
[[nodiscard]] bool hasGitElement(std::string_view path);

// True when path, both cleaned lexically, is root or lies below it.
[[nodiscard]] bool pathWithin(std::string_view root, std::string_view path);

struct ResolvedPath {
  std::string Rel;     // cleaned worktree-relative path: results and scope lookups
  std::string FSPath;  // absolute path the operation works on
  // The operation's path relative to Root ("." for the root itself), with the links that the
  // check resolved already followed; opened beneath Root, never from "/".
  std::string Beneath;
  std::string Root;    // the worktree root with its symbolic links resolved
  bool Exists = true;  // resolveExistingPath: false when nothing was found at the path
};

using PathResult = std::expected<ResolvedPath, KernelError>;

// The rules for a path that should exist: "invalid_path" for an empty, absolute or climbing
// path, a link loop or another resolution failure; "invalid_root" when the root cannot be
// resolved; "path_escape" when the resolved path lies outside the resolved root;
// "git_path_denied" when the path or its resolved form has a .git element;
// "not_regular_file" for a FIFO, socket or device (nothing has opened it). A path that does
// not exist is accepted (Exists false) and left to the operation to report.
[[nodiscard]] PathResult resolveExistingPath(std::string_view root, std::string_view path);

// The rules for a path about to be created: as above, but it is the parent directory (or,
// when that is missing, its nearest existing ancestor) that must resolve inside the root, and
// whatever already holds the name is left to the operation.
[[nodiscard]] PathResult resolveNewPath(std::string_view root, std::string_view path);

}  // namespace vexa::runtime
