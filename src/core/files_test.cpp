#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},          {"a//b/./c/", "a/b/c"}, {"a/../..", ".."},   {"/../a", "/a"},
      {"a/b/../../c", "c"}, {"./", "."},          {"/", "/"},          {"../../x/..", "../.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(RelPath, LexicalRelations) {
  EXPECT_EQ(relPath("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(relPath("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(relPath("/a", "/a").value(), ".");
  EXPECT_EQ(relPath("a", "b/c").value(), "../b/c");
  EXPECT_FALSE(relPath("/a", "b").has_value());
  EXPECT_FALSE(relPath("../a", "b").has_value());
}

TEST(WriteFileAtomic, ExactModeAndNoLeftovers) {
  testing::TempDir dir;
  std::string path = joinPath(dir.path(), "secret.json");
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "first", 0644).has_value());
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the umask did not narrow it
  ASSERT_TRUE(writeFileAtomic(path, "second", 0600).has_value());
  EXPECT_EQ(readFile(path).value(), "second");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  auto missing_dir = writeFileAtomic(joinPath(dir.path(), "no/such/file"), "x", 0644);
  EXPECT_FALSE(missing_dir.has_value());
}

TEST(Home, TrimmedEnvironmentThenUserDatabase) {
  {
    testing::ScopedEnv home("HOME", "  /home/someone \n");
    EXPECT_EQ(homeDir().value(), "/home/someone");
  }
  testing::ScopedEnv blank("HOME", "   ");
  EXPECT_FALSE(homeFromEnv().has_value());
  EXPECT_TRUE(homeDir().has_value());  // from the user database
}

TEST(ResolveSymlinks, FollowsLinks) {
  testing::TempDir dir;
  dir.file("real/f.txt", "x");
  ASSERT_EQ(::symlink(joinPath(dir.path(), "real").c_str(), joinPath(dir.path(), "link").c_str()), 0);
  EXPECT_EQ(resolveSymlinks(joinPath(dir.path(), "link/f.txt")).value(),
            joinPath(dir.path(), "real/f.txt"));
  EXPECT_FALSE(resolveSymlinks(joinPath(dir.path(), "nope")).has_value());
}

}  // namespace
}  // namespace vexa::core
