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
      {0s, "0s"},          {1s, "1s"},           {4s, "4s"},
      {500ms, "500ms"},    {90s, "1m30s"},       {2h, "2h0m0s"},
      {1500us, "1.5ms"},   {2500ms, "2.5s"},     {-3s, "-3s"},
      {std::chrono::nanoseconds(7), "7ns"},      {5400s + 250ms, "1h30m0.25s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
    EXPECT_EQ(parseDuration(c.want), c.d);
  }
  EXPECT_EQ(parseDuration("1.5h"), 90min);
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
  EXPECT_EQ(quote("\u2028"), "\"\\u2028\"");
}

TEST(Text, ListsSplitsAndIntegers) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"opencode", "ollama"}), "[opencode ollama]");
  EXPECT_EQ(fields("  a \u00a0 b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_EQ(parseInt("+3"), 3);
  for (const char* bad : {"", "4 2", "0x10", "1.5", "99999999999999999999", "+-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseInt(bad).has_value());
  }
}

TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(validUTF8("héllo"));
  EXPECT_FALSE(validUTF8("a\xc3"));                 // truncated
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));          // surrogate
  EXPECT_FALSE(validUTF8("\xc0\xaf"));              // overlong
  EXPECT_EQ(toValidUTF8("a\xc3" "b"), "a\uFFFD" "b");
  EXPECT_EQ(runeCount("añb\xff"), 4u);
}

}  // namespace
}  // namespace vexa::core
