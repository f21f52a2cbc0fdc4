/*
 * Checks the path rules with tables of cases: first the lexical functions on plain strings, then
 * the two resolvers on a real directory tree with symbolic links. Accepted paths are judged by
 * their relative form and their form beneath the resolved root, refused ones by their error code.
 * Where a table mixes both resolvers, is_new picks the one for the row. SCOPED_TRACE names the
 * row, so a failure inside a loop can be traced to its case.
 */
#include "runtime/coder/coder_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/coder_world.h"

namespace vexa::runtime {
namespace {

using testing::CoderWorld;

// cleanRelPath only normalises and refuses nothing: "..", "../x" and "/etc/passwd" come back as
// they are, and start() turns them down. In "a/../../x" the first ".." cancels "a" and the second
// has nothing left to cancel, so "../x" remains.
TEST(CleanRelPath, CleansLexically) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a.txt", "a.txt"},
      {" src/a.go ", "src/a.go"},
      {"./a.txt", "a.txt"},
      {".//src//./a.go", "src/a.go"},
      {"src/", "src"},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a/../b", "b"},
      {"..", ".."},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"/etc/passwd", "/etc/passwd"},
      {"-rf", "-rf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanRelPath(c.in), c.want);
  }
}

// A plain prefix test would get two rows wrong. "/w/tree2/a" begins with the text of the root but
// is "../tree2/a" relative to it, so it is outside; "/w/tree/..a" gives "..a", which starts with
// two dots yet is an ordinary name inside.
TEST(PathWithin, ComparesWholeElements) {
  struct Case {
    std::string root, path;
    bool want;
  };
  const Case cases[] = {
      {"/w/tree", "/w/tree", true},
      {"/w/tree/", "/w/tree", true},
      {"/w/tree", "/w/tree/a/b", true},
      {"/w/tree", "/w/tree/a/../b", true},
      {"/w/tree", "/w/tree/../tree2", false},
      {"/w/tree", "/w/tree2/a", false},
      {"/w/tree", "/w", false},
      {"/w/tree", "/", false},
      {"/w/tree", "relative", false},
      {"/w/tree", "/w/tree/..a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(pathWithin(c.root, c.path), c.want);
  }
}

TEST(ResolvePath, GivesTheRelativeFormAndThePathBeneathTheResolvedRoot) {
  CoderWorld w;
  w.write("src/a.go", "package a\n");
  w.link("alias", "src");
  w.link("abs_alias", w.root + "/src");
  struct Case {
    std::string name, path;
    bool is_new;
    std::string rel, beneath;
    bool exists;
  };
  // Rel keeps the link's name while Beneath has it followed. For "alias/x/y/c.go" the walk climbs
  // from alias/x/y to alias, which resolves to src, and puts the missing x/y/c.go back behind it.
  // The new rows expect exists to be true because resolveNewPath leaves the default, not because a
  // file is there.
  const Case cases[] = {
      {"plain", "src/a.go", false, "src/a.go", "src/a.go", true},
      {"dot and doubled separators", ".//src//a.go", false, "src/a.go", "src/a.go", true},
      {"through a relative link", "alias/a.go", false, "alias/a.go", "src/a.go", true},
      {"through an absolute link inside", "abs_alias/a.go", false, "abs_alias/a.go", "src/a.go",
       true},
      {"missing", "src/b.go", false, "src/b.go", "src/b.go", false},
      {"the root", ".", false, ".", ".", true},
      {"new beside", "src/b.go", true, "src/b.go", "src/b.go", true},
      {"new through a link", "alias/b.go", true, "alias/b.go", "src/b.go", true},
      {"new below missing dirs", "alias/x/y/c.go", true, "alias/x/y/c.go", "src/x/y/c.go", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.is_new ? resolveNewPath(w.root, c.path) : resolveExistingPath(w.root, c.path);
    ASSERT_TRUE(p.has_value()) << p.error().Code;
    EXPECT_EQ(p->Rel, c.rel);
    EXPECT_EQ(p->Beneath, c.beneath);
    EXPECT_EQ(p->Exists, c.exists);
    EXPECT_EQ(p->Root, w.root);
  }
}

TEST(ResolvePath, RefusesWhatIsNotInside) {
  CoderWorld w;
  w.link("out", w.outside);
  w.link("loop", "loop");
  struct Case {
    std::string name, path;
    bool is_new;
    std::string code, message;
  };
  // Messages are compared because three different steps answer "invalid_path". The zero byte row
  // gives the length 8, as a plain literal would end at the zero byte and leave the valid name
  // "a.txt". A new "." is an escape because its parent is the directory above the root.
  const Case cases[] = {
      {"empty", "", false, "invalid_path", "path must be relative and inside the worktree"},
      {"parent", "..", false, "invalid_path", "path must be relative and inside the worktree"},
      {"absolute", "/etc/passwd", true, "invalid_path",
       "path must be relative and inside the worktree"},
      {"absolute behind blanks", "  /etc/passwd", false, "invalid_path",
       "path must be relative and inside the worktree"},
      {"zero byte", std::string("a.txt\0/x", 8), false, "invalid_path",
       "path must be relative and inside the worktree"},
      {"link loop", "loop", false, "invalid_path", "failed to resolve path"},
      {"below a link loop", "loop/x", true, "invalid_path", "failed to resolve parent path"},
      {"through a link outside", "out/a.txt", true, "path_escape",
       "path parent resolves outside the worktree"},
      {"new root", ".", true, "path_escape", "path parent resolves outside the worktree"},
      {"existing link outside", "out", false, "path_escape", "path resolves outside the worktree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.is_new ? resolveNewPath(w.root, c.path) : resolveExistingPath(w.root, c.path);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Code, c.code);
    EXPECT_EQ(p.error().Message, c.message);
  }
}

// The root as given may be unclean or "/", and a directory beside it may share its name as a
// prefix: the path beneath the resolved root and the escape check come out the same.
TEST(ResolvePath, ComparesWithTheRootByWholeElements) {
  CoderWorld w;
  w.write("src/a.go", "package a\n");
  // The root's text is a prefix of this sibling's, so only the check for "/" right after the
  // prefix tells them apart. The directory must exist: a dangling link would be accepted with
  // Exists false instead of refused.
  ASSERT_EQ(::mkdir((w.root + "2").c_str(), 0755), 0);
  w.link("beside", w.root + "2");
  w.link("up", "..");
  struct Case {
    std::string name, root, path, code, beneath, fs_path;
  };
  const Case cases[] = {
      {"clean root", w.root, "src/a.go", "", "src/a.go", w.root + "/src/a.go"},
      {"unclean root", w.root + "/./", "src/a.go", "", "src/a.go", w.root + "/src/a.go"},
      {"root with a climb", w.root + "/src/..", "src/a.go", "", "src/a.go", w.root + "/src/a.go"},
      {"the file system root", "/", w.root.substr(1) + "/src/a.go", "",
       w.root.substr(1) + "/src/a.go", w.root + "/src/a.go"},
      {"the root itself", w.root, "src/../src/..", "", ".", w.root},
      {"a directory named like the root", w.root, "beside", "path_escape", "", ""},
      {"the parent of the root", w.root, "up", "path_escape", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = resolveExistingPath(c.root, c.path);
    // An empty code marks a row that must succeed. Refused rows stop here, since there is no
    // ResolvedPath to read.
    if (!c.code.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Code, c.code);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Code;
    EXPECT_EQ(p->Beneath, c.beneath);
    EXPECT_EQ(p->FSPath, c.fs_path);
  }
}

// start() resolves the root only after the path has passed the lexical checks, so the path here
// has to be a valid one to reach "invalid_root".
TEST(ResolvePath, ReportsAnUnresolvableRoot) {
  CoderWorld w;
  auto p = resolveExistingPath(w.root + "/missing", "a.txt");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Code, "invalid_root");
  EXPECT_EQ(p.error().Message, "failed to resolve worktree root");
  EXPECT_TRUE(p.error().Details->is_string());
}

}  // namespace
}  // namespace vexa::runtime
