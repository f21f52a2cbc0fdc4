/*
 * Tests the path and file helpers, the lexical ones on plain texts and the others on real files in
 * a temporary directory. Each path function is checked against tables or pairs of input and
 * result, including inputs that must fail. The file tests look at what is left on disk, such as
 * mode bits and directory entries, and not just at the returned value.
 */
#include "core/files.h"

#include <gmock/gmock.h>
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
  // Surplus ".." elements survive in a relative path but vanish at the root: "a/../.." gives "..",
  // while "/../a" gives "/a".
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
  // Going from "../a" to "b" would mean naming the current directory from its parent, which the
  // text alone cannot do.
  EXPECT_FALSE(relPath("../a", "b").has_value());
}

TEST(WriteFileAtomic, ExactModeAndNoLeftovers) {
  testing::TempDir dir;
  std::string path = joinPath(dir.path(), "secret.json");
  // A umask of 077 would cut 0644 down to 0600, so the check below passes only if the mode is set
  // again after the file is created.
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "first", 0644).has_value());
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the umask did not narrow it
  // The new file replaces the old one, so its mode is the 0600 asked for here and not the earlier
  // 0644.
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
  // Blank text trims to nothing and counts as unset, which sends homeDir on to the user database.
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

  // Chains of relative links, a directory, a FIFO (not opened, so no wait for a writer), a
  // name the kernel would decorate, and the errors realpath gives.
  dir.file("real/sub/g.txt", "y");
  dir.file("real/x (deleted)", "z");
  ASSERT_EQ(::symlink("real/sub", joinPath(dir.path(), "hop1").c_str()), 0);
  ASSERT_EQ(::symlink("hop1", joinPath(dir.path(), "hop2").c_str()), 0);
  ASSERT_EQ(::symlink("missing", joinPath(dir.path(), "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(joinPath(dir.path(), "real/fifo").c_str(), 0600), 0);
  // The temporary directory may itself lie behind a link, so the expected paths are built on its
  // resolved form.
  const std::string real = resolveSymlinks(dir.path()).value();
  struct Case {
    const char* path;
    const char* want;  // below the real directory; nullptr: an error
  };
  // "hop2/../f.txt" shows that ".." applies after the links: hop2 leads through hop1 to real/sub,
  // whose parent is real. Cleaning the text first would look for f.txt beside hop2, where there is
  // none. A slash or a further name after a regular file must fail, since it is not a directory.
  const Case cases[] = {
      {"hop2/g.txt", "real/sub/g.txt"},
      {"hop2/../f.txt", "real/f.txt"},
      {"hop2", "real/sub"},
      {"link/fifo", "real/fifo"},
      {"real/x (deleted)", "real/x (deleted)"},
      {"dangling", nullptr},
      {"real/f.txt/", nullptr},
      {"real/f.txt/more", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Joined as text: joinPath would take ".." and a final "/" away before the system sees them.
    auto got = resolveSymlinks(dir.path() + "/" + c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("lstat "));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, joinPath(real, c.want));
    }
  }
}

}  // namespace
}  // namespace vexa::core
