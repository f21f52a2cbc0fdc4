/*
 * Exercises the descriptor-based file functions on real temporary directories. One test renames a
 * directory after opening it and checks that the write follows the descriptor, not the old path.
 * The other sets up files and symbolic links around a directory and sends one table of paths
 * through both openBeneath and openBeneathNoLinks, with a separate expected outcome for each.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

TEST(WriteFileAtomicAt, StaysInTheOpenDirectory) {
  testing::TempDir dir;
  const std::string sub = joinPath(dir.path(), "sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  UniqueFd sub_fd(::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The path that led to the directory now leads elsewhere; the write does not follow it.
  ASSERT_EQ(::rename(sub.c_str(), joinPath(dir.path(), "moved").c_str()), 0);
  // A new directory under the old name gives a write by path somewhere to land, so that mistake
  // would show up as sub/f.txt.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_TRUE(writeFileAtomicAt(sub_fd.get(), "f.txt", "data", 0640, "sub/f.txt").has_value());
  EXPECT_EQ(readFile(joinPath(dir.path(), "moved/f.txt")).value_or(""), "data");
  EXPECT_FALSE(pathExists(joinPath(sub, "f.txt")));
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(dir.path(), "moved/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OpenBeneath, NothingLeadsOut) {
  testing::TempDir outside;
  const std::string secret = outside.file("secret", "secret");
  testing::TempDir dir;
  dir.file("in.txt", "in");
  dir.file("sub/deep.txt", "deep");
  ASSERT_EQ(::symlink(secret.c_str(), joinPath(dir.path(), "abs_out").c_str()), 0);
  // This link reaches the secret only when both temporary directories share a parent, as does the
  // "dot dot out" row below.
  ASSERT_EQ(::symlink(("../" + baseName(outside.path()) + "/secret").c_str(),
                      joinPath(dir.path(), "rel_out").c_str()),
            0);
  ASSERT_EQ(::symlink("in.txt", joinPath(dir.path(), "in_link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", joinPath(dir.path(), "sub_link").c_str()), 0);
  UniqueFd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  // kOutside means failure with the kind InvalidArgument; kRefused means failure with another
  // kind, such as a missing file or a link that is not followed.
  enum Want { kOpens, kOutside, kRefused };
  struct Case {
    const char* name;
    std::string path;
    Want beneath;   // openBeneath (openat2)
    Want no_links;  // openBeneathNoLinks
    std::string content;
  };
  // The columns differ where a link or ".." is involved. "in_link" opens through openat2 because
  // its target stays inside, while the walk refuses the link itself, so even "abs_out" counts
  // there as refused rather than outside.
  const Case cases[] = {
      {"plain", "in.txt", kOpens, kOpens, "in"},
      {"nested", "sub/deep.txt", kOpens, kOpens, "deep"},
      {"dot dot that stays inside", "sub/../in.txt", kOpens, kOutside, "in"},
      {"link that stays inside", "in_link", kOpens, kRefused, "in"},
      {"through a directory link", "sub_link/deep.txt", kOpens, kRefused, "deep"},
      {"absolute", secret, kOutside, kOutside, ""},
      {"dot dot out", "../" + baseName(outside.path()) + "/secret", kOutside, kOutside, ""},
      {"absolute link out", "abs_out", kOutside, kRefused, ""},
      {"relative link out", "rel_out", kOutside, kRefused, ""},
      {"missing", "nope", kRefused, kRefused, ""},
  };
  for (const auto& c : cases) {
    // The openat2 column presumes a system that has the call; elsewhere openBeneath takes the walk
    // as well and gives that column's results.
    for (bool links : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (links ? " (openat2)" : " (no links)"));
      auto fd = links ? openBeneath(root.get(), c.path, O_RDONLY, 0, "the directory")
                      : openBeneathNoLinks(root.get(), c.path, O_RDONLY, 0, "the directory");
      const Want want = links ? c.beneath : c.no_links;
      if (want == kOpens) {
        ASSERT_TRUE(fd.has_value()) << fd.error().message();
        EXPECT_EQ(readOpenFile(fd->get(), c.path).value_or(""), c.content);
        continue;
      }
      ASSERT_FALSE(fd.has_value());
      // One comparison covers both failures: "nope" must fail without InvalidArgument, so a
      // missing file is not mistaken for an escape.
      EXPECT_EQ(isKind(fd.error(), ErrorKind::InvalidArgument), want == kOutside)
          << fd.error().message();
      if (want == kOutside) {
        EXPECT_EQ(fd.error().message(), "open " + c.path + ": leads outside the directory");
      }
    }
  }
}

}  // namespace
}  // namespace vexa::core
