/*
 * Checks that two nested wraps prepend their contexts outermost first and keep the sentinel kind
 * findable.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace vexa::core {
namespace {

TEST(Error, WrapAddsContextAndKeepsSentinel) {
  Error base("nothing to commit", ErrorKind::EmptyBranch);
  Error outer = wrap("finalize", wrap("git commit", base));
  EXPECT_EQ(outer.message(), "finalize: git commit: nothing to commit");
  EXPECT_TRUE(isKind(outer, ErrorKind::EmptyBranch));
  // A kindless error must not gain a sentinel by being wrapped.
  EXPECT_FALSE(isKind(wrap("x", Error("plain")), ErrorKind::EmptyBranch));
  EXPECT_EQ(errnoError("open f", ENOENT).kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vexa::core
