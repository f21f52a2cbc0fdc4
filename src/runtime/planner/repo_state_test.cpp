/*
 * Checks scanning, saving, summarising and tree building of a project's repo state against real
 * files, links and git repositories made in temporary places. The scan tests go through the whole
 * path, from the file listing to entries with summaries and, in the first one, to the saved JSON
 * and back. The later tests call the single steps directly, mostly with tables of cases whose
 * SCOPED_TRACE label names the failing row. Tests that need git create a GitSandbox before
 * anything else, because the repository and, where a state is saved, the home directory come from
 * it.
 */
#include "runtime/planner/repo_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "tests/support/git_sandbox.h"

namespace vexa::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Flattens the entries to one "path|kind|summary" line apiece, so a single string comparison
// checks order, count and content together. An entry without a summary ends in a bare "|".
std::string entriesText(const RepoState& state) {
  std::string out;
  for (const RepoStateEntry& e : state.Entries)
    out += e.Path + "|" + e.Kind + "|" + e.Summary + "\n";
  return out;
}

std::string repeatLines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

TEST(RebuildRepoState, ListsTrackedFilesWithTheirDirectoriesAndSavesTheState) {
  testing::GitSandbox git;
  std::string repo = git.initRepo("widgets");
  git.commitFile(repo, "src/app/main.c", "int main(void) { return 0; }\n", "add main");
  // Written but never added to git, so its absence from the entries below shows that the listing
  // comes from the git index and not from a walk of the directory.
  git.writeFile(repo, "untracked.txt", "not listed\n");

  auto state = RebuildRepoState(core::Context(), repo);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(entriesText(*state),
            ".|dir|Repository root\n"
            "src|dir|Directory in the repository tree\n"
            "src/app|dir|Directory in the repository tree\n"
            "src/app/main.c|file|\n");

  // The file is named after the last element of the repository path, "widgets", and lies below the
  // sandbox's home, so the equality also shows that "~" resolves to that home.
  std::string path = core::joinPath(git.home(), ".vntrl/state/repo-state/widgets.json");
  ASSERT_EQ(repoStatePath(repo).value_or(""), path);
  auto saved = core::readFile(path);
  ASSERT_TRUE(saved.has_value());
  // The saved bytes must be the indented encoding and nothing more; the check for a missing final
  // line feed further down pins the same rule.
  EXPECT_EQ(*saved, core::encodeIndented(toJson(*state)));
  EXPECT_TRUE(
      saved->starts_with("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"path\": \".\",\n"))
      << *saved;
  EXPECT_FALSE(saved->ends_with("\n"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(core::dirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto decoded = decodeRepoState(core::parseJson(*saved).value());
  ASSERT_TRUE(decoded.has_value());
  // The defaulted comparison covers the version and the entries in order, so a member lost or
  // reordered on the way through JSON would show here.
  EXPECT_EQ(*decoded, *state);
}

// The name holds a space and a two-byte UTF-8 letter. By default git ls-files prints such names
// quoted with octal escapes, so a listing that took that output as it stands would not match. The
// files are committed in the reverse of the expected order.
TEST(TrackedRepoFiles, GitListingKeepsNamesExactly) {
  testing::GitSandbox git;
  std::string repo = git.initRepo("names");
  git.commitFile(repo, "docs/caf\xC3\xA9 menu.md", "x\n", "one");
  git.commitFile(repo, "a.txt", "x\n", "two");
  auto files = trackedRepoFiles(core::Context(), repo);
  ASSERT_TRUE(files.has_value());
  EXPECT_THAT(*files, ElementsAre("a.txt", "docs/caf\xC3\xA9 menu.md"));
}

TEST(TrackedRepoFiles, WalkOutsideGitSkipsHiddenAndGeneratedEntries) {
  testing::GitSandbox git;  // keeps repositories above the sandbox out of reach
  testing::TempDir dir;
  // Skipped names appear both at the top and below src, because the rule applies at every depth
  // and drops the whole subtree. The .codex entry shows that an excepted directory is still
  // descended into.
  for (const char* rel : {".env", ".github/workflows/ci.yml", ".gitignore", ".dockerignore",
                          ".codex/config.toml", "venv/lib/site.py", "__pycache__/m.pyc",
                          "src/__pycache__/n.pyc", "src/.cache/x", "src/main.py", "README.md"}) {
    dir.file(rel, "x\n");
  }
  ASSERT_EQ(::symlink("README.md", core::joinPath(dir.path(), "link.md").c_str()), 0);
  // A link to a directory is listed as an entry of its own and not walked, otherwise
  // srclink/main.py would appear beside src/main.py.
  ASSERT_EQ(::symlink("src", core::joinPath(dir.path(), "srclink").c_str()), 0);
  ASSERT_EQ(::mkfifo(core::joinPath(dir.path(), "pipe").c_str(), 0644), 0);

  auto files = trackedRepoFiles(core::Context(), dir.path());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // Byte order puts "." (0x2E) before "R" (0x52) and capitals before small letters, which is why
  // the dot files lead and README.md precedes link.md.
  EXPECT_THAT(*files, ElementsAre(".codex/config.toml", ".dockerignore", ".gitignore", "README.md",
                                  "link.md", "pipe", "src/main.py", "srclink"));

  // A FIFO is listed but never opened for its summary, so the scan does not block on it.
  auto state = scanRepoState(core::Context(), dir.path());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Entries.size(), 11u);  // root, .codex, src and the eight files
}

TEST(ShouldSkipRepoPath, Names) {
  struct Case {
    const char* path;
    bool skip;
  };
  // Parents such as "a/" and "x/" show that the last element decides, and "venv2" that a name must
  // match as a whole, not by prefix.
  const Case cases[] = {{"a/.git", true},         {"venv", true},      {"x/__pycache__", true},
                        {".env", true},           {"a/.github", true}, {".gitignore", false},
                        {".dockerignore", false}, {"b/.codex", false}, {"venv2", false},
                        {"src/main.py", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shouldSkipRepoPath(c.path), c.skip);
  }
}

TEST(SummarizeRepoPath, PatternRulesComeBeforeTheFilesOwnMarker) {
  testing::TempDir dir;
  const std::string marker = "# VNTRL_SUMMARY: own words\n";
  struct Case {
    const char* name;
    std::string rel;
    std::string content;  // "" leaves the file absent
    std::string want;
  };
  // Where a row has both a matching pattern and the marker as content, the wanted text tells which
  // of them won. Rows with empty content create no file, so a pattern must give its answer from
  // the path alone. Most patterns insert the base name without extension, as git-model.md gives
  // "git-model", while a static asset keeps css/site.css.
  const Case cases[] = {
      {"agent prompt", "docs/agent-prompts/coder.md", marker,
       "System prompt and operating rules for the coder role"},
      {"design doc deep below, marker ignored", "docs/design/a/b/git-model.md", marker,
       "Design document for git-model"},
      {"idea", "docs/ideas/cache.md", "", "Idea or braindump note about cache"},
      {"research", "docs/research/fts.md", "", "Research note about fts"},
      {"review", "docs/reviews/pr-9.md", "", "Archived review note for pr-9"},
      {"template", "server/templates/index.html", "", "HTML template for index"},
      {"static asset keeps its path below the prefix", "server/static/css/site.css", marker,
       "Static asset for css/site.css"},
      {"python test", "tests/unit/test_api.py", "", "Python tests for test_api"},
      {"unit file", "deploy/vexa.service", "", "systemd unit for vexa"},
      {"suffix must match", "docs/design/diagram.png", marker, "own words"},
      {"prefix must match at the start", "src/docs/design/x.md", marker, "own words"},
      {"no marker", "src/plain.go", "package main\n", ""},
      {"missing file", "src/gone.go", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) dir.file(c.rel, c.content);
    EXPECT_EQ(summarizeRepoPath(dir.path(), c.rel, false), c.want);
  }
  // The path lies at the prefix of the design document rule, yet a directory takes the generic
  // text, since file patterns are not tried for it.
  EXPECT_EQ(summarizeRepoPath(dir.path(), "docs/design", true), "Directory in the repository tree");
}

TEST(SummarizeRepoPath, ReadsOnlyAsFarAsTheTwentyFourthLine) {
  testing::TempDir dir;
  // Long lines put the 24th line far beyond the first block read.
  std::string long_line(1000, 'x');
  // A line is 1001 bytes with its line feed, so the marker starts at byte 23023 here and at 24024
  // in the other file. Both are well under the 65536 byte cap, so it is the line limit that
  // separates the two results.
  dir.file("late.txt", repeatLines(23, long_line) + "// VNTRL_SUMMARY: found late\n");
  dir.file("too-late.txt", repeatLines(24, long_line) + "// VNTRL_SUMMARY: never\n");
  EXPECT_EQ(summarizeRepoPath(dir.path(), "late.txt", false), "found late");
  EXPECT_EQ(summarizeRepoPath(dir.path(), "too-late.txt", false), "");
}

// Bytes this process has read through read(2) and its kind so far.
std::size_t bytesReadSoFar() {
  // The counter is kept by Linux for the whole process. Where it can't be read the result is 0
  // both before and after a call, and the difference is then 0 as well.
  auto io = core::readFile("/proc/self/io");
  if (!io) return 0;
  auto at = io->find("rchar: ");
  if (at == std::string::npos) return 0;
  // Skips the 7 characters of "rchar: "; stoull stops at the first non-digit, so the lines after
  // the number do no harm.
  return std::stoull(io->substr(at + 7));
}

TEST(SummarizeRepoPath, ReadsNoMoreThanTheCap) {
  testing::TempDir dir;
  // 262144 bytes without a line feed, four times the cap, so whichever line contains it is cut.
  const std::string huge(4 * kRepoFileHeadMaxBytes, 'a');
  dir.file("one-line.bin", "# VNTRL_SUMMARY: cut\n" + huge + "\n# VNTRL_SUMMARY: late");
  dir.file("no-line-feed.bin", "# VNTRL_SUMMARY: " + huge);
  struct Case {
    const char* name;
    const char* rel;
    std::string want;
  };
  const Case cases[] = {
      {"a marker before a long line", "one-line.bin", "cut"},
      {"a marker in a line longer than the cap", "no-line-feed.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken right before the call, since reads made anywhere else in the process, such as those of
    // the previous row, count too.
    const std::size_t before = bytesReadSoFar();
    EXPECT_EQ(summarizeRepoPath(dir.path(), c.rel, false), c.want);
    // The slack is this test's own reading of the counter.
    EXPECT_LE(bytesReadSoFar() - before, kRepoFileHeadMaxBytes + 4096);
  }
}

TEST(ReadRepoFileHead, StopsAtTheCapAndDropsTheLineItCuts) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string cap_line(15, 'x');  // with its line feed, exactly the cap of 16
  // With a cap of 16, a last line without a line feed is kept when the whole file fits, as 15 + 1
  // bytes do. In the 44-byte file the cap falls after 12 of the 40 "z", so these are dropped and
  // "a\nb\n" remains.
  const Case cases[] = {
      {"shorter than the cap", "a\nb", "a\nb"},
      {"exactly the cap without line feed", cap_line + "y", cap_line + "y"},
      {"whole lines, then one the cap cuts", "a\nb\n" + std::string(40, 'z'), "a\nb\n"},
      {"one line longer than the cap", std::string(40, 'z'), ""},
      {"lines up to the cap", cap_line + "\nmore\n", cap_line + "\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(++n);
    dir.file(rel, c.content);
    EXPECT_EQ(readRepoFileHead(dir.path(), rel, 16).value_or("<none>"), c.want);
  }
}

// A listed symbolic link names something the summary must not read: its target may lie outside
// the project. It is summarised as an unreadable file is, unless a pattern names it.
TEST(SummarizeRepoPath, ListedLinksAreNeverFollowed) {
  testing::GitSandbox git;
  testing::TempDir outside;
  // The target carries a valid marker, so following a link would show up as "outside words"
  // instead of an empty summary.
  outside.file("secret.txt", "# VNTRL_SUMMARY: outside words\n");
  std::string repo = git.initRepo("widgets");
  git.writeFile(repo, "real.txt", "# VNTRL_SUMMARY: real words\n");
  git.writeFile(repo, "sub/keep.txt", "# VNTRL_SUMMARY: kept\n");
  // ASSERT_EQ returns from the lambda alone: a failed link is recorded, but the test body carries
  // on.
  auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), core::joinPath(repo, rel).c_str()), 0) << rel;
  };
  link(core::joinPath(outside.path(), "secret.txt"), "out.txt");
  // This target is inside the project and has a marker as well, yet the wanted summary is empty:
  // being a link decides, not where it points.
  link("real.txt", "inside.txt");
  ASSERT_TRUE(core::makeDirs(core::joinPath(repo, "docs/design"), 0755));
  link(core::joinPath(outside.path(), "secret.txt"), "docs/design/model.md");
  git.run(repo, {"add", "-A"});
  git.run(repo, {"commit", "-qm", "links"});
  // After the commit a tracked directory is swapped for a link to the outside.
  std::error_code ec;
  // Has to follow the commit, so that the index still lists sub/keep.txt while the path now leads
  // through a link.
  std::filesystem::remove_all(core::joinPath(repo, "sub"), ec);
  ASSERT_FALSE(ec) << ec.message();
  link(outside.path(), "sub");
  // Gives the swapped path a readable, marked target. A check of the last element alone would miss
  // the link, because keep.txt itself is a regular file.
  outside.file("keep.txt", "# VNTRL_SUMMARY: outside too\n");

  auto state = scanRepoState(core::Context(), repo);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  // The design document gets its summary from its path without being read, and sub remains a "dir"
  // as the ancestor of a listed file.
  EXPECT_EQ(entriesText(*state),
            ".|dir|Repository root\n"
            "docs|dir|Directory in the repository tree\n"
            "docs/design|dir|Directory in the repository tree\n"
            "docs/design/model.md|file|Design document for model\n"
            "inside.txt|file|\n"
            "out.txt|file|\n"
            "real.txt|file|real words\n"
            "sub|dir|Directory in the repository tree\n"
            "sub/keep.txt|file|\n");
}

TEST(ExtractFileOwnedSummary, MarkerStyles) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"hash comment on line 3", "#!/bin/sh\nset -e\n# VNTRL_SUMMARY: Runs the build\n",
       "Runs the build"},
      {"line 24 counts", repeatLines(23, "x") + "// VNTRL_SUMMARY: last chance", "last chance"},
      {"line 25 is ignored", repeatLines(24, "x") + "// VNTRL_SUMMARY: too late\n", ""},
      {"first of two markers", "-- VNTRL_SUMMARY: first\n; VNTRL_SUMMARY: second\n", "first"},
      {"double slash", "// VNTRL_SUMMARY:   spaced out  \n", "spaced out"},
      {"block comment closed on the line", "/* VNTRL_SUMMARY: block */\n", "block"},
      {"docstring", "\"\"\"VNTRL_SUMMARY: module docs\"\"\"\n", "module docs"},
      {"html comment", "<!-- VNTRL_SUMMARY: page -->\r\nbody\r\n", "page"},
      {"carriage returns", "a\r\nb\r\n# VNTRL_SUMMARY: crlf\r\n", "crlf"},
      {"marker not at the start", "# see VNTRL_SUMMARY: no\n", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractFileOwnedSummary(c.text), c.want);
  }
}

TEST(NormalizeRepoNodePath, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // White space goes before the slashes: " src/app// " would otherwise keep them behind its last
  // blank. One leading "./" is removed, so "././a" gives "./a", and "./" is left empty and becomes
  // ".". Inner ".." elements are not resolved.
  const Case cases[] = {
      {"./src/", "src"}, {"/src", "src"},     {"src", "src"}, {" src/app// ", "src/app"},
      {"", "."},         {"./", "."},         {"/", "."},     {".", "."},
      {"././a", "./a"},  {"a/../b", "a/../b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeRepoNodePath(c.in), c.want);
  }
}

TEST(RepoTreeFromState, UpsertBelowMissingDirectoriesLinksThemFromTheRoot) {
  RepoState state;
  state.Entries = {{".", "dir", "Repository root"}, {"README.md", "file", "Readme"}};
  // Normalises to "pkg/net/http.go" and adds that one entry; pkg and pkg/net are absent from the
  // state until the tree is built.
  state.upsert({"./pkg/net/http.go/", "file", "Planned"});
  state.upsert({"README.md", "file", "Updated"});
  // README.md stays ahead of pkg because "R" (0x52) is below "p" (0x70) in byte order. Its second
  // upsert changed the summary without adding a duplicate.
  EXPECT_EQ(entriesText(state),
            ".|dir|Repository root\nREADME.md|file|Updated\npkg/net/http.go|file|Planned\n");

  RepoTree tree = repoTreeFromState("/p", state);
  EXPECT_EQ(tree.Root, "/p");
  std::vector<std::string> paths;
  // The map iterates in key order, so the list checks the full set of nodes, including the two
  // added directories.
  for (const auto& [path, node] : tree.Nodes) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre(".", "README.md", "pkg", "pkg/net", "pkg/net/http.go"));
  // Children are direct ones: pkg is listed, the nodes below it are not. The file node further
  // down has no children member at all, since an empty list is left out.
  EXPECT_EQ(
      core::encode(toJson(tree.Nodes.at("."))),
      R"({"name":".","path":".","kind":"dir","summary":"Repository root","children":["README.md","pkg"]})");
  EXPECT_EQ(
      core::encode(toJson(tree.Nodes.at("pkg/net"))),
      R"({"name":"net","path":"pkg/net","kind":"dir","summary":"Directory in the repository tree","children":["pkg/net/http.go"]})");
  EXPECT_EQ(core::encode(toJson(tree.Nodes.at("pkg/net/http.go"))),
            R"({"name":"http.go","path":"pkg/net/http.go","kind":"file","summary":"Planned"})");
}

TEST(RepoTreeFromState, AddsTheRootAndLetsLaterEntriesReplaceEarlierOnes) {
  RepoState state;
  // Set directly rather than through upsert, so two spellings of one path can stand side by side
  // and the root entry is missing. Both normalise to "a/b.txt", which must become one node, linked
  // once from "a", with the later summary.
  state.Entries = {{"a/b.txt", "file", "first"}, {"./a/b.txt", "file", "second"}};
  RepoTree tree = repoTreeFromState("root", state);
  ASSERT_TRUE(tree.Nodes.contains("."));
  EXPECT_EQ(tree.Nodes.at(".").Summary, "Repository root");
  EXPECT_THAT(tree.Nodes.at(".").Children, ElementsAre("a"));
  EXPECT_THAT(tree.Nodes.at("a").Children, ElementsAreArray({"a/b.txt"}));
  EXPECT_EQ(tree.Nodes.at("a/b.txt").Summary, "second");
}

}  // namespace
}  // namespace vexa::runtime
