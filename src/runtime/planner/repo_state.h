// The repository state and tree the planner browses: every listed file of a project and every
// directory above one, each with a one-line summary. The state is scanned from the project
// directory and saved under ~/.vntrl/state/repo-state, so planned files added with upsert show
// up in the tree before they exist.
//   auto state = RebuildRepoState(ctx, root);            // scan and save
//   if (!state) return failWrap("scan repo", state.error());
//   RepoTree tree = repoTreeFromState(root, *state);
//   const RepoNode& top = tree.nodes.at(".");
// Summaries come from fixed tables, path patterns, and a VNTRL_SUMMARY: marker in the first
// 24 lines of a file; only the beginning of each file is read.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace vexa::runtime {

struct RepoStateEntry {
  std::string Path;     // relative to the project root, "." for the root
  std::string Kind;     // "dir" or "file"
  std::string Summary;  // may be empty

  friend bool operator==(const RepoStateEntry&, const RepoStateEntry&) = default;
};

struct RepoState {
  int Version = 1;
  std::vector<RepoStateEntry> Entries;  // sorted by Path in byte order

  // Replaces the kind and summary of the entry whose normalised path equals entry's (its
  // stored path stays), or adds entry under its normalised path and re-sorts the entries.
  void upsert(const RepoStateEntry& entry);

  friend bool operator==(const RepoState&, const RepoState&) = default;
};

struct RepoNode {
  std::string Name;  // last path element, "." for the root
  std::string Path;  // normalised
  std::string Kind;  // "dir" or "file"
  std::string Summary;
  std::vector<std::string> Children;  // child paths in byte order
};

struct RepoTree {
  std::string Root;                       // the project directory
  std::map<std::string, RepoNode> Nodes;  // by normalised path; the root node is "."
};

inline constexpr std::string_view kRepoRootSummary = "Repository root";
inline constexpr std::string_view kRepoDirSummary = "Directory in the repository tree";

// The listed files of the project, sorted: `git ls-files` run in rootDir, or, where git fails
// (not a repository, no git), a walk of the directory that skips what shouldSkipRepoPath names.
// Only a walk error fails, and ctx ending (git is then killed; its error is returned). Blocks
// on git and the file system.
[[nodiscard]] core::Result<std::vector<std::string>> trackedRepoFiles(const core::Context& ctx,
                                                                      const std::string& rootDir);

// True for a walked entry (file or directory, with its whole subtree) that stays out of the
// listing: ".git", "venv", "__pycache__", and names starting with "." other than ".codex",
// ".dockerignore" and ".gitignore". Only the last element of path is looked at.
[[nodiscard]] bool shouldSkipRepoPath(std::string_view path);

// Version 1, the root entry, one entry per ancestor directory of a listed file and one per
// file, each with its summary, sorted by path.
[[nodiscard]] core::Result<RepoState> scanRepoState(const core::Context& ctx,
                                                    const std::string& rootDir);

// Scan and save; the two names do the same.
[[nodiscard]] core::Result<RepoState> RebuildRepoState(const core::Context& ctx,
                                                       const std::string& rootDir);
[[nodiscard]] core::Result<RepoState> ensureRepoState(const core::Context& ctx,
                                                      const std::string& rootDir);

// ~/.vntrl/state/repo-state/<last element of rootDir>.json; "vntrl state dir is unavailable"
// without a home directory. Projects whose directories share a last element share a file.
[[nodiscard]] core::Result<std::string> repoStatePath(const std::string& rootDir);
// Writes the state atomically (two-space indentation, mode 0644), creating the directory
// (0755) when missing.
[[nodiscard]] core::Result<void> saveRepoState(const std::string& rootDir, const RepoState& state);

// The tree of the state's entries: missing ancestors are added as directories, every node is
// linked from its parent, and children are sorted.
[[nodiscard]] RepoTree repoTreeFromState(const std::string& rootDir, const RepoState& state);

// Surrounding white space, one leading "./", and every leading and trailing "/" removed; ""
// and "." give ".". No further cleaning.
[[nodiscard]] std::string normalizeRepoNodePath(std::string_view path);

// The summary of a listed path: for a directory the exact-path table or the generic text; for
// a file the first of the exact-path table, the pattern rules, the second table, and its own
// marker (read with readRepoFileHead). Unreadable or unmarked files give "", and so does a
// symbolic link that no table row or pattern names: its target is never read.
[[nodiscard]] std::string summarizeRepoPath(const std::string& rootDir, std::string_view rel,
                                            bool isDir);

// At most this much of a file is read for its summary marker.
inline constexpr std::size_t kRepoFileHeadMaxBytes = 64 * 1024;

// The beginning of the regular file rootDir/rel, enough to hold its first 24 lines but never
// more than maxBytes; a line cut by that cap is left out. nullopt when it cannot be read, is
// not a regular file, or when rel or a directory on the way to it is a symbolic link (a listed
// link's target is never read). Opening does not block on a FIFO.
[[nodiscard]] std::optional<std::string> readRepoFileHead(
    const std::string& rootDir, std::string_view rel, std::size_t maxBytes = kRepoFileHeadMaxBytes);

// The text after "VNTRL_SUMMARY:" on the first of the first 24 lines whose comment-stripped
// form starts with it, trimmed; "" when none does.
[[nodiscard]] std::string extractFileOwnedSummary(std::string_view text);

// JSON forms, members in declared order. A node leaves out empty children; a tree is
// {"root":...,"nodes":{path: node}} with paths in ascending order.
[[nodiscard]] core::OJson toJson(const RepoStateEntry& entry);
[[nodiscard]] core::OJson toJson(const RepoState& state);
[[nodiscard]] core::OJson toJson(const RepoNode& node);
[[nodiscard]] core::OJson toJson(const RepoTree& tree);
[[nodiscard]] core::Result<RepoState> decodeRepoState(const core::OJson& value);

}  // namespace vexa::runtime
