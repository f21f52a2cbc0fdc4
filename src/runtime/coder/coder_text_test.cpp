/*
 * Pins the limits of the text reader and the edit line model by running tables of small inputs on
 * both sides of each limit. The reader tests write each input into a temporary directory and pass
 * the path, so the opening of files is exercised too, while the edit test works on strings in
 * memory. The limits are spelled out as literal numbers (8192, 40, 1048577), so a changed constant
 * in the header shows up as a failing case.
 */
#include "runtime/coder/coder_text.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace vexa::runtime {
namespace {

using vexa::testing::TempDir;

TEST(FileLooksText, LooksAtTheFirst8192Bytes) {
  TempDir dir;
  std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name, content;
    bool want;
  };
  // The last two rows differ in where the three-byte character ends. After 8191 letters just its
  // first byte falls inside the probe, which is invalid UTF-8. After 8189 letters it ends at byte
  // 8192 exactly, and the zero byte behind it is not looked at. Literals such as "a\xFF" "b" are
  // split because a hex escape would otherwise swallow the following b as another digit, and the
  // zero byte case passes its length because a plain C string would end at the zero.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello\n", true},
      {"utf-8", "gr\xC3\xBC\xC3\x9F" "e\n", true},
      {"zero byte", std::string("a\0b", 3), false},
      {"invalid utf-8", "a\xFF" "b", false},
      {"zero byte after the probe", std::string(8192, 'a') + std::string(1, '\0'), true},
      {"character cut at the probe boundary", std::string(8191, 'a') + euro, false},
      {"character ending at the probe boundary", std::string(8189, 'a') + euro + std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileLooksText(dir.file("f", c.content)), c.want);
  }
  EXPECT_FALSE(fileLooksText(dir.path() + "/missing"));
  // A directory can be opened for reading on POSIX systems, but reading from it fails, so this
  // covers the read error where the line before covers the failed open.
  EXPECT_FALSE(fileLooksText(dir.path()));
}

TEST(TextLineCountAndSummary, CountsLinesAndFindsTheMarker) {
  TempDir dir;
  // Builds n lines that each end in a line feed, with at_line in place of line number where.
  // lines(45, marker, 41) thus puts the marker one line past the 40 that are scanned, while the
  // count still reaches 45.
  auto lines = [](int n, const std::string& at_line, int where) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i == where ? at_line : "line " + std::to_string(i)) + "\n";
    return out;
  };
  struct Case {
    std::string name, content;
    std::int64_t count;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"empty", "", 0, std::nullopt},
      {"final line feed", "a\nb\n", 2, std::nullopt},
      {"no final line feed", "a\nb", 2, std::nullopt},
      {"carriage returns", "a\r\nb\r\n", 2, std::nullopt},
      {"only a line feed", "\n", 1, std::nullopt},
      {"comment marker at line 3", lines(5, "  // VNTRL_SUMMARY: Parses flags.  ", 3), 5,
       "Parses flags."},
      {"hash marker", "# VNTRL_SUMMARY: Tool script\n", 1, "Tool script"},
      {"html marker", "<!-- VNTRL_SUMMARY: Guide -->\n", 1, "Guide"},
      {"marker at line 40", lines(45, "// VNTRL_SUMMARY: late", 40), 45, "late"},
      {"marker at line 41 ignored", lines(45, "// VNTRL_SUMMARY: too late", 41), 45,
       std::nullopt},
      {"later marker wins", "# VNTRL_SUMMARY: one\n# VNTRL_SUMMARY: two\n", 2, "two"},
      {"marker needs its prefix", "VNTRL_SUMMARY: bare\n", 1, std::nullopt},
      {"a line over 1 MiB ends the count", "a\nb\n" + std::string(1048577, 'x') + "\nc\nd\n", 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = textLineCountAndSummary(dir.file("f", c.content));
    EXPECT_EQ(stats.line_count, c.count);
    EXPECT_EQ(stats.summary, c.summary);
  }
  EXPECT_EQ(textLineCountAndSummary(dir.path() + "/missing").line_count, 0);
}

TEST(ReadLineRange, KeepsLinesWithinTheRangeAndTheByteCap) {
  TempDir dir;
  std::string path = dir.file("f", "one\r\ntwo\nthree\nfour\nfive");
  struct Case {
    std::string name;
    std::int64_t start, end, max;
    std::vector<std::string> want;
    bool truncated;
  };
  const Case cases[] = {
      {"whole file", 1, 5, 100, {"1:one", "2:two", "3:three", "4:four", "5:five"}, false},
      {"middle", 2, 3, 100, {"2:two", "3:three"}, false},
      {"beyond the end", 4, 50, 100, {"4:four", "5:five"}, false},
      {"past the end", 9, 12, 100, {}, false},
      {"cap reached exactly", 1, 5, 11, {"1:one", "2:two", "3:three"}, true},
      {"cap passed by the first line", 3, 5, 4, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = readLineRange(path, c.start, c.end, c.max);
    ASSERT_TRUE(range.has_value());
    std::vector<std::string> got;
    for (const auto& l : range->lines) got.push_back(std::to_string(l.line) + ":" + l.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(range->truncated, c.truncated);
  }
}

TEST(ReadLineRange, FailsOnALineOver1MiBBeforeTheEndOfTheRange) {
  TempDir dir;
  std::string path = dir.file("f", "a\n" + std::string(1048577, 'x') + "\nb\n");
  EXPECT_TRUE(readLineRange(path, 1, 1, 100).has_value());
  auto range = readLineRange(path, 3, 3, 100);
  // Must be an ASSERT, since calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().message(), "line longer than 1048576 bytes");
}

TEST(EditLines, SplitsAtLineFeedsAfterFoldingCarriageReturns) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\rb", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The lines are views into c.in, which lives in the table, so they stay valid for the join
    // below.
    auto lines = splitEditLines(c.in);
    EXPECT_EQ(lines, c.want);
    // Folding loses the carriage returns: "a\r\nb\r\n" would join to "a\nb\n", so the round trip
    // is checked just for inputs without one.
    if (c.in.find('\r') == std::string::npos) {
      EXPECT_EQ(joinEditLines(lines), c.in);
    }
  }
}

}  // namespace
}  // namespace vexa::runtime
