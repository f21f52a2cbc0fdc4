/*
 * Checks lowerRune against a table of single code points from several scripts, inside and beyond
 * the 16-bit range, including signs whose lower case lies in another block.
 */
#include "git/internal/unicode_case.h"

#include <gtest/gtest.h>

namespace vexa::git::internal {
namespace {

TEST(LowerRune, SimpleMappings) {
  struct Case {
    const char* name;
    // Equal values mean that the code point has no lower-case mapping and must come back
    // unchanged.
    char32_t in, want;
  };
  const Case cases[] = {
      {"ASCII capital", U'Q', U'q'},
      {"ASCII small unchanged", U'q', U'q'},
      {"digit unchanged", U'7', U'7'},
      {"Latin-1 capital", U'\u00C4', U'\u00E4'},
      {"Latin Extended pair, capital", U'\u0100', U'\u0101'},
      {"Latin Extended pair, small unchanged", U'\u0101', U'\u0101'},
      {"dotted capital I", U'\u0130', U'i'},
      {"Greek capital sigma", U'\u03A3', U'\u03C3'},
      {"Cyrillic capital", U'\u0416', U'\u0436'},
      {"Armenian capital", U'\u0531', U'\u0561'},
      {"Kelvin sign", U'\u212A', U'k'},
      {"Ohm sign", U'\u2126', U'\u03C9'},
      {"fullwidth capital", U'\uFF21', U'\uFF41'},
      {"Deseret capital", U'\U00010400', U'\U00010428'},
      {"Adlam capital", U'\U0001E900', U'\U0001E922'},
      {"CJK unchanged", U'\u4E2D', U'\u4E2D'},
      {"past the last range", U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as integers so that a failure shows plain numbers: a Kelvin sign left unmapped
    // would read 8490 against 107.
    EXPECT_EQ(static_cast<std::uint32_t>(lowerRune(c.in)), static_cast<std::uint32_t>(c.want));
  }
}

}  // namespace
}  // namespace vexa::git::internal
