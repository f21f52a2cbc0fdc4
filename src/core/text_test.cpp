/*
 * Checks the text helpers mostly through tables of inputs and expected results, with SCOPED_TRACE
 * naming the failing row. Several tests run a pair of functions against each other: durations are
 * formatted and parsed back, and edit distances are taken in both directions. Invalid UTF-8 gets
 * the most attention, as raw bytes, truncated sequences, surrogates and overlong forms.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // An invalid byte at either end stops the trimming, so the blanks inside of it stay.
  const Case cases[] = {
      {"ascii", " \t\nabc\r\n", "abc"},
      {"no-break and ideographic space", "\u00a0\u3000x y\u2003", "x y"},
      {"only space", " \u2028 ", ""},
      {"inner space kept", "a  b", "a  b"},
      {"invalid byte is not space", "\xff x \xff", "\xff x \xff"},
      {"multibyte non-space kept", " é ", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.in), c.want);
  }
}

TEST(FormatDuration, ShortestForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {4s, "4s"},
      {500ms, "500ms"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {1500us, "1.5ms"},
      {2500ms, "2.5s"},
      {-3s, "-3s"},
      {std::chrono::nanoseconds(7), "7ns"},
      {5400s + 250ms, "1h30m0.25s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
    // Each shortest form must parse back to the very same duration.
    EXPECT_EQ(parseDuration(c.want), c.d);
  }
  // Kept out of the table because it doesn't round-trip: 90 minutes are written as "1h30m0s".
  EXPECT_EQ(parseDuration("1.5h"), 90min);
  // In turn: nothing at all, no unit, an unknown unit, no number, two dots in one number, and a
  // second sign.
  for (const char* bad : {"", "5", "1x", "h", "1.2.3s", "--1s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDuration(bad).has_value());
  }
}

TEST(Quote, EscapesLikeALiteral) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("é\xff"), "\"é\\xff\"");
  // U+2028 is valid UTF-8 but not printable, so it is written as a code point and not as bytes.
  EXPECT_EQ(quote("\u2028"), "\"\\u2028\"");
}

TEST(EscapeControls, NothingATerminalObeysGetsThrough) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain é 😀\ttab", "plain é 😀\ttab"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},              // window title
      {"\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},  // clipboard write
      {"\x1b[2J\x1b[8m", "\\x1b[2J\\x1b[8m"},                  // clear screen, hidden text
      {"line\nnext\r", "line\\nnext\\r"},
      {"\x7f", "\\x7f"},
      {"\u009b31m \u0085", "\\u009b31m \\u0085"},  // C1 as code points
      {"\x9b"
       "31m",
       "\\x9b31m"},  // a raw C1 byte is invalid UTF-8
      {"back\\slash", "back\\slash"},
  };
  // A failure message shows the input through quote, so the raw control characters don't reach the
  // terminal running the test.
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  EXPECT_EQ(escapeControls(std::string("a\0b", 3)), "a\\x00b");
  // keep_line_feeds spares only the line feed; the carriage return before it is still escaped.
  EXPECT_EQ(escapeControls("one\ntwo\x1b[2J\r\n", true), "one\ntwo\\x1b[2J\\r\n");
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "é";
  // Each é takes two bytes, so the 80-byte text has characters starting at even offsets; 57 falls
  // inside one and the cut moves back to 56.
  EXPECT_EQ(cutAtCharBoundary(e40, 57).size(), 56u);
  EXPECT_TRUE(validUTF8(cutAtCharBoundary(e40, 57)));
  EXPECT_EQ(cutAtCharBoundary("abc", 57), "abc");
  EXPECT_EQ(cutAtCharBoundary("ab😀", 5), "ab");
  EXPECT_EQ(cutAtCharBoundary("ab😀", 6), "ab😀");
  // Three steps back from 4 reach offset 1, still a continuation byte, so the cut stays at 4.
  EXPECT_EQ(cutAtCharBoundary("a\x80\x80\x80\x80\x80", 4), "a\x80\x80\x80");  // invalid run
}

TEST(Text, ListsSplitsAndIntegers) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"opencode", "ollama"}), "[opencode ollama]");
  EXPECT_EQ(fields("  a \u00a0 b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_EQ(parseInt("+3"), 3);
  // "0x10" stops parsing at the x, and the twenty nines overflow an int64.
  for (const char* bad : {"", "4 2", "0x10", "1.5", "99999999999999999999", "+-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseInt(bad).has_value());
  }
}

TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(validUTF8("héllo"));
  EXPECT_FALSE(validUTF8("a\xc3"));         // truncated
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(validUTF8("\xc0\xaf"));      // overlong
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(toValidUTF8("a\xc3"
                        "b"),
            "a\uFFFD"
            "b");
  // Four steps: a, the two-byte ñ, b and the invalid byte.
  EXPECT_EQ(runeCount("añb\xff"), 4u);
  // Plain ASCII is skipped many bytes at a time: a character at every offset of a long run is
  // still judged.
  for (std::string_view piece : {"\xc3", "\xc3\xa9", "\xed\xa0\x80", "\xe2\x82\xac", "\xff"}) {
    const bool valid = piece == "\xc3\xa9" || piece == "\xe2\x82\xac";
    // Offsets 0 to 23 put the piece at each position of an eight-byte block, also across two
    // blocks: at 7, C3 ends one block and A9 begins the next.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string s = std::string(at, 'a') + std::string(piece) + std::string(24 - at, 'b');
      EXPECT_EQ(validUTF8(s), valid) << at;
      // Here the text ends with the piece, so a truncated sequence meets the end of the input and
      // not a following b.
      EXPECT_EQ(validUTF8(s.substr(0, at + piece.size())), valid) << at;
    }
  }
}

TEST(EditDistance, Cases) {
  struct Case {
    const char* name;
    std::string_view a, b;
    std::size_t want;
  };
  const Case cases[] = {
      {"equal", "status", "status", 0},       {"swapped neighbours", "stauts", "status", 1},
      {"one missing", "queu", "queue", 1},     {"prefix", "stat", "status", 2},
      {"from empty", "", "run", 3},            {"unrelated", "zzz", "run", 3},
      {"substitution", "cancal", "cancel", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(editDistance(c.a, c.b), c.want);
    // Swapping the arguments must not change the distance, since an insertion one way is a
    // deletion the other.
    EXPECT_EQ(editDistance(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace vexa::core
