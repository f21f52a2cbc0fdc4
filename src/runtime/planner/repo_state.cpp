/*
 * Lists a project's files, gives files and directories a short summary, and stores the result as
 * JSON or links it into a tree. scanRepoState takes the paths from git, or from a directory walk
 * when git fails, derives the directories from them and asks summarizeRepoPath about each.
 * RebuildRepoState saves such a scan, and repoTreeFromState turns entries into nodes with
 * children. Paths are relative to the root, which is itself written as "."; normalizeRepoNodePath
 * gives the form in which they are compared.
 */
#include "runtime/planner/repo_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include "core/context.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "runtime/kernel/internal/state_json.h"
#include "runtime/kernel/kernel.h"
#include "runtime/prompts/role_prompt.h"

namespace vexa::runtime {
namespace {

namespace fs = std::filesystem;
using core::OJson;

// Holds views only, so the text of a row has to outlive the table, as string literals do.
struct ExactSummary {
  std::string_view path;
  std::string_view summary;
};

// Fixed summaries by exact relative path. They describe the layout of one particular
// repository, so they start empty; rows added here keep the first-match order of
// summarizeRepoPath.
constexpr std::array<ExactSummary, 0> kDirSummaries{};
// Looked up before the patterns, so a row here wins over a pattern that matches the same path.
constexpr std::array<ExactSummary, 0> kFileSummaries{};
// Looked up after the patterns but before the file is opened, so a row here counts only for a path
// that no pattern matches.
constexpr std::array<ExactSummary, 0> kLateFileSummaries{};

// A rule applies when a path has both the prefix and the suffix. With "docs/design/" and ".md",
// the path docs/design/api.md gives "Design document for api".
struct PatternSummary {
  std::string_view prefix;
  std::string_view suffix;  // "" matches any name; %s is then the path below the prefix
  std::string_view format;  // one %s
};

// The first matching row wins, so a narrower prefix has to stand above a wider one that covers it.
constexpr PatternSummary kPatternSummaries[] = {
    {"docs/agent-prompts/", ".md", "System prompt and operating rules for the %s role"},
    {"docs/design/", ".md", "Design document for %s"},
    {"docs/ideas/", ".md", "Idea or braindump note about %s"},
    {"docs/research/", ".md", "Research note about %s"},
    {"docs/reviews/", ".md", "Archived review note for %s"},
    {"server/templates/", ".html", "HTML template for %s"},
    {"server/static/", "", "Static asset for %s"},
    {"tests/", ".py", "Python tests for %s"},
    {"deploy/", ".service", "systemd unit for %s"},
};

// Shared by readRepoFileHead, which stops reading after this many line breaks, and
// extractFileOwnedSummary, which stops looking after this many lines. A marker further down is not
// found.
constexpr int kSummaryLines = 24;

// Returns nullopt for a path without a row, which keeps that case apart from a row whose summary
// is empty.
std::optional<std::string_view> lookupExact(std::span<const ExactSummary> table,
                                            std::string_view path) {
  for (const ExactSummary& row : table) {
    if (row.path == path) return row.summary;
  }
  return std::nullopt;
}

std::optional<std::string> matchPattern(std::string_view rel) {
  for (const PatternSummary& rule : kPatternSummaries) {
    if (!rel.starts_with(rule.prefix) || !rel.ends_with(rule.suffix)) continue;
    std::string name;
    if (rule.suffix.empty()) {
      // Directories below the prefix stay in the name: server/static/css/site.css gives
      // "css/site.css". With a suffix only the last part counts, so tests/unit/test_a.py gives
      // "test_a".
      name = rel.substr(rule.prefix.size());
    } else {
      name = core::baseName(rel);
      if (name.ends_with(rule.suffix)) name.resize(name.size() - rule.suffix.size());
    }
    return core::replaceAll(rule.format, "%s", name);
  }
  return std::nullopt;
}

// Opens rootDir/rel for reading without following a symbolic link anywhere below rootDir: a
// listed link (or a directory swapped for one) names something outside the project, whose
// content is not the project's to summarise.
std::optional<core::UniqueFd> openListedFile(const std::string& rootDir, std::string_view rel) {
  // The root is opened without O_NOFOLLOW, so a project may itself be reached through a link.
  core::UniqueFd dir(::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  // Opened one part at a time because O_NOFOLLOW guards only the last part of a path; one open of
  // the whole path would still follow a linked directory in the middle.
  std::vector<std::string> parts = core::split(rel, "/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // ".." would climb out of the root, and an empty part comes from a leading or doubled slash.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    const bool last = i + 1 == parts.size();
    // O_PATH is enough to step through a directory. On the last part O_NONBLOCK keeps the open of
    // a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int flags =
        O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY);
    core::UniqueFd next(::openat(dir.get(), part.c_str(), flags));
    if (!next.valid()) return std::nullopt;
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

// Reads chunk by chunk until enough line breaks, maxBytes or the end of the file. The last chunk
// is kept whole, so the text may hold more than kSummaryLines lines. An empty file gives "", while
// nullopt means that it could not be read or is not a regular file.
std::optional<std::string> readRepoFileHead(const std::string& rootDir, std::string_view rel,
                                            std::size_t maxBytes) {
  auto fd = openListedFile(rootDir, rel);
  if (!fd) return std::nullopt;
  struct stat st;
  // Checks the open descriptor and not the path, so the answer is about the very file that is read
  // below.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  constexpr std::size_t kChunk = 4096;
  int lines = 0;
  while (lines < kSummaryLines && out.size() < maxBytes) {
    std::size_t old = out.size();
    // Makes room for one chunk at the end, which is cut back to the bytes that arrived. With
    // maxBytes 5000, full reads ask for 4096 bytes and then for 904.
    out.resize(old + std::min(kChunk, maxBytes - old));
    ssize_t n = ::read(fd->get(), out.data() + old, out.size() - old);
    // An interrupted read delivered nothing, so its room is given back before the next try.
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n < 0) return std::nullopt;
    out.resize(old + static_cast<std::size_t>(n));
    // At the end of the file the last line is whole even without a line break, so it skips the cut
    // below.
    if (n == 0) return out;
    lines += static_cast<int>(
        std::count(out.begin() + static_cast<std::ptrdiff_t>(old), out.end(), '\n'));
  }
  // Stopped at the cap inside a line: that line is not known whole, so it is left out.
  if (lines < kSummaryLines && out.size() < static_cast<std::size_t>(st.st_size)) {
    // Without a line break rfind gives npos, and npos + 1 wraps to 0, so a head that is one
    // overlong line becomes empty.
    out.resize(out.rfind('\n') + 1);
  }
  return out;
}

namespace {

// The files git lists in rootDir; nullopt when git fails there. Only a cancelled ctx is an
// error.
core::Result<std::optional<std::vector<std::string>>> gitListedFiles(const core::Context& ctx,
                                                                     const std::string& rootDir) {
  // -z keeps names exactly as stored; the quoted form git prints otherwise would turn
  // non-ASCII names into escapes that name no file. No index hook runs for the listing.
  core::Command cmd{
      .program = "git", .args = {"-c", "core.fsmonitor=false", "ls-files", "-z"}, .dir = rootDir};
  cmd.combine_output = false;
  auto res = core::runProcess(ctx, std::move(cmd));
  // Has to come before the next check, where a cancelled run would pass for a failing git and
  // start the directory walk.
  if (res && res->cancelled) return core::fail(ctx.Err());
  if (!res || !res->ok()) return std::nullopt;
  std::vector<std::string> files;
  std::string_view out = res->output;
  while (!out.empty()) {
    auto nul = out.find('\0');
    // For "a.txt", NUL, "b/c", NUL this takes "a.txt" and then "b/c". Without a closing NUL it
    // takes the rest.
    std::string_view name = out.substr(0, nul);
    if (!core::trimView(name).empty()) files.emplace_back(name);
    // Going on would make nul + 1 wrap to 0, so nothing would be removed and the loop would not
    // end.
    if (nul == std::string_view::npos) break;
    out.remove_prefix(nul + 1);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Collects the files below rootDir when git gives no list. Ignore files are not consulted;
// shouldSkipRepoPath alone decides what is left out. An error gives up the whole list instead of
// returning part of it.
core::Result<std::vector<std::string>> walkRepoFiles(const std::string& rootDir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(rootDir, fs::directory_options::none, ec);
  if (ec) return core::fail("walk " + rootDir + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::fail("walk " + rootDir + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    std::string path = entry.path().string();
    // Symbolic links are listed as files, never followed.
    bool is_dir = entry.symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return core::fail("walk " + path + ": " + ec.message());
    if (shouldSkipRepoPath(path)) {
      // shouldSkipRepoPath looks only at the last name, so without this the walk would enter .git
      // and list files such as its config.
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    // Directories are not listed; scanRepoState derives them from the file paths, so an empty one
    // does not appear.
    if (is_dir) continue;
    auto rel = core::relPath(rootDir, path);
    if (!rel) return std::unexpected(rel.error());
    files.push_back(std::move(*rel));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a list cut short would look complete.
  if (ec) return core::fail("walk " + rootDir + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// Compares plain characters, so "a-b" sorts between "a" and "a/b", and a directory's files need
// not follow it directly.
bool entryLess(const RepoStateEntry& a, const RepoStateEntry& b) { return a.Path < b.Path; }

}  // namespace

// Judges the last name only: ".github" is skipped, but ".github/x.yml" is not. A caller has to
// stop at a skipped directory itself, as walkRepoFiles does.
bool shouldSkipRepoPath(std::string_view path) {
  std::string name = core::baseName(path);
  if (name == ".git" || name == "venv" || name == "__pycache__") return true;
  if (name.starts_with(".")) {
    return name != ".codex" && name != ".dockerignore" && name != ".gitignore";
  }
  return false;
}

// Gives sorted relative paths from either source. Git's list is not passed through
// shouldSkipRepoPath, so a tracked .github/x.yml is in it although the walk would leave it out.
core::Result<std::vector<std::string>> trackedRepoFiles(const core::Context& ctx,
                                                        const std::string& rootDir) {
  auto listed = gitListedFiles(ctx, rootDir);
  if (!listed) return std::unexpected(listed.error());
  // The inner optional tells a failed git from an empty list, so a repository without tracked
  // files gives no files and starts no walk.
  if (*listed) return std::move(**listed);
  return walkRepoFiles(rootDir);
}

core::Result<RepoState> scanRepoState(const core::Context& ctx, const std::string& rootDir) {
  auto files = trackedRepoFiles(ctx, rootDir);
  if (!files) return std::unexpected(files.error());
  std::set<std::string, std::less<>> dirs;
  for (const std::string& file : *files) {
    // Climbs from the deepest directory: "a/b/c.txt" adds "a/b" and then "a". The test slash > 0
    // keeps slash - 1 from wrapping.
    for (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0;
         slash = file.rfind('/', slash - 1)) {
      std::string_view dir = std::string_view(file).substr(0, slash);
      if (dir == "." || dir == "/") break;
      // Ancestors of an already seen directory are already in the set.
      if (!dirs.emplace(dir).second) break;
    }
  }
  RepoState state;
  state.Entries.reserve(1 + dirs.size() + files->size());
  // No file path yields the root, so it is added by hand with its own fixed summary.
  state.Entries.push_back({".", "dir", std::string(kRepoRootSummary)});
  for (const std::string& dir : dirs) {
    state.Entries.push_back({dir, "dir", summarizeRepoPath(rootDir, dir, true)});
  }
  for (std::string& file : *files) {
    // Has to be computed before file is moved into the entry.
    std::string summary = summarizeRepoPath(rootDir, file, false);
    state.Entries.push_back({std::move(file), "file", std::move(summary)});
  }
  std::stable_sort(state.Entries.begin(), state.Entries.end(), entryLess);
  return state;
}

// When saving fails the caller gets that error instead of the finished scan.
core::Result<RepoState> RebuildRepoState(const core::Context& ctx, const std::string& rootDir) {
  auto state = scanRepoState(ctx, rootDir);
  if (!state) return state;
  if (auto saved = saveRepoState(rootDir, *state); !saved) return std::unexpected(saved.error());
  return state;
}

// Scans and saves anew on each call; a state stored earlier is not read.
core::Result<RepoState> ensureRepoState(const core::Context& ctx, const std::string& rootDir) {
  return RebuildRepoState(ctx, rootDir);
}

// Only the last part of the root names the file, so "/srv/app" gives app.json whatever stands
// before it.
core::Result<std::string> repoStatePath(const std::string& rootDir) {
  std::string state_dir = vntrlStateDir();
  if (state_dir.empty()) return core::fail("vntrl state dir is unavailable");
  std::string name = core::baseName(core::cleanPath(core::trim(rootDir))) + ".json";
  return core::joinPath(state_dir, "repo-state", name);
}

core::Result<void> saveRepoState(const std::string& rootDir, const RepoState& state) {
  auto path = repoStatePath(rootDir);
  if (!path) return std::unexpected(path.error());
  if (auto ok = core::makeDirs(core::dirName(*path), 0755); !ok) return ok;
  return core::writeFileAtomic(*path, core::encodeIndented(toJson(state)), 0644);
}

// Both sides are normalised before comparing, so "./src/" updates an entry "src". The entry found
// keeps its Path and place; only an added one makes sorting necessary.
void RepoState::upsert(const RepoStateEntry& entry) {
  std::string path = normalizeRepoNodePath(entry.Path);
  for (RepoStateEntry& e : Entries) {
    if (normalizeRepoNodePath(e.Path) == path) {
      e.Kind = entry.Kind;
      e.Summary = entry.Summary;
      return;
    }
  }
  Entries.push_back({path, entry.Kind, entry.Summary});
  std::stable_sort(Entries.begin(), Entries.end(), entryLess);
}

// " ./src/ " becomes "src", and "/" or blank text becomes ".". Inner parts are not resolved, so
// "a/../b" stays as it is.
std::string normalizeRepoNodePath(std::string_view path) {
  std::string_view p = core::trimView(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty() || p == ".") return ".";
  return std::string(p);
}

// Makes a node for each entry, links each node to its parent and then sorts the children. When two
// entries normalise to the same path, the later one replaces the earlier.
RepoTree repoTreeFromState(const std::string& rootDir, const RepoState& state) {
  RepoTree tree;
  tree.Root = rootDir;
  auto& nodes = tree.Nodes;
  for (const RepoStateEntry& entry : state.Entries) {
    std::string path = normalizeRepoNodePath(entry.Path);
    std::string name = path == "." ? "." : core::baseName(path);
    nodes.insert_or_assign(
        path,
        RepoNode{
            .Name = std::move(name), .Path = path, .Kind = entry.Kind, .Summary = entry.Summary});
  }
  // The linking below relies on this node: it ends every climb and is not queued itself.
  if (!nodes.contains(".")) {
    nodes.emplace(
        ".",
        RepoNode{
            .Name = ".", .Path = ".", .Kind = "dir", .Summary = std::string(kRepoRootSummary)});
  }
  auto parentOf = [](const std::string& path) {
    std::string parent = normalizeRepoNodePath(core::dirName(path));
    // A path whose directory part names itself (never produced by a scan) hangs off the root.
    return parent == path ? std::string(".") : parent;
  };
  // Linking may add parents; they are linked in turn, so collect the work first.
  std::vector<std::string> pending;
  pending.reserve(nodes.size());
  for (const auto& [path, node] : nodes) {
    if (path != ".") pending.push_back(path);
  }
  // An entry "a/b/c.txt" without its directories first adds "a/b", whose own turn adds "a", which
  // then hangs off ".". A path is queued once, so a parent does not list the same child twice.
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    std::string parent = parentOf(path);
    auto it = nodes.find(parent);
    if (it == nodes.end()) {
      it = nodes
               .emplace(parent, RepoNode{.Name = core::baseName(parent),
                                         .Path = parent,
                                         .Kind = "dir",
                                         .Summary = std::string(kRepoDirSummary)})
               .first;
      pending.push_back(parent);
    }
    it->second.Children.push_back(path);
  }
  // Paths were taken from the back of the list, so the children have to be put in order here.
  for (auto& [path, node] : nodes) std::sort(node.Children.begin(), node.Children.end());
  return tree;
}

// Asks the tables first and opens the file only when none of them answers. A directory is never
// opened.
std::string summarizeRepoPath(const std::string& rootDir, std::string_view rel, bool isDir) {
  if (isDir) {
    if (auto s = lookupExact(kDirSummaries, rel)) return std::string(*s);
    return std::string(kRepoDirSummary);
  }
  if (auto s = lookupExact(kFileSummaries, rel)) return std::string(*s);
  if (auto s = matchPattern(rel)) return *s;
  if (auto s = lookupExact(kLateFileSummaries, rel)) return std::string(*s);
  auto head = readRepoFileHead(rootDir, rel);
  // A file that cannot be read gets an empty summary and does not stop the scan.
  if (!head) return "";
  return extractFileOwnedSummary(*head);
}

// Looks through the first kSummaryLines lines for one that starts with kSummaryMarker after
// normalising. The first such line decides, even when nothing follows the marker, and no match
// gives "".
std::string extractFileOwnedSummary(std::string_view text) {
  int line_no = 0;
  while (line_no < kSummaryLines) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Lines are split at LF, so a file with CRLF endings leaves a CR here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string normal = normalizeSummaryLine(line);
    if (normal.starts_with(kSummaryMarker)) {
      return core::trim(std::string_view(normal).substr(kSummaryMarker.size()));
    }
    ++line_no;
    // The last line has no LF; going on would wrap lf + 1 to 0 and read the same line again.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return "";
}

OJson toJson(const RepoStateEntry& entry) {
  OJson out = OJson::object();
  out["path"] = entry.Path;
  out["kind"] = entry.Kind;
  out["summary"] = entry.Summary;
  return out;
}

OJson toJson(const RepoState& state) {
  OJson entries = OJson::array();
  for (const RepoStateEntry& e : state.Entries) entries.push_back(toJson(e));
  OJson out = OJson::object();
  out["version"] = state.Version;
  out["entries"] = std::move(entries);
  return out;
}

// Children are written as paths and not as nested nodes, and the member is left out when there are
// none.
OJson toJson(const RepoNode& node) {
  OJson out = OJson::object();
  out["name"] = node.Name;
  out["path"] = node.Path;
  out["kind"] = node.Kind;
  out["summary"] = node.Summary;
  if (!node.Children.empty()) out["children"] = node.Children;
  return out;
}

// The nodes form one flat object keyed by path, so a child is found by looking up its path there.
OJson toJson(const RepoTree& tree) {
  OJson nodes = OJson::object();
  for (const auto& [path, node] : tree.Nodes) nodes[path] = toJson(node);
  OJson out = OJson::object();
  out["root"] = tree.Root;
  out["nodes"] = std::move(nodes);
  return out;
}

core::Result<RepoState> decodeRepoState(const OJson& value) {
  RepoState state;
  // Clears the default version, so a file without the member reads as 0 and not as the current
  // version.
  state.Version = 0;
  core::ObjectDecoder d(value, "RepoState");
  d.field("version", state.Version)
      .with("entries",
            internal::listReader(
                state.Entries, "RepoState.entries",
                [](const OJson& item) -> core::Result<RepoStateEntry> {
                  RepoStateEntry e;
                  core::ObjectDecoder ed(item, "RepoStateEntry");
                  ed.field("path", e.Path).field("kind", e.Kind).field("summary", e.Summary);
                  // One entry that does not decode fails the whole state, so a shortened list is
                  // not returned.
                  if (auto ok = ed.finish(); !ok) {
                    return std::unexpected(ok.error());
                  }
                  return e;
                }));
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return state;
}

}  // namespace vexa::runtime
