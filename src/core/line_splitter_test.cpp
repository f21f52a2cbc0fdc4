/*
 * Runs LineSplitter over small inputs and over a long stream without line feeds. The table feeds
 * each input whole, cut in two at each position, and byte by byte, and expects the same lines each
 * time, so results must not depend on chunk borders.
 */
#include "core/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::core {
namespace {

// Owns its text, because the view in Line is valid only during the callback.
struct Out {
  std::string text;
  bool truncated;
  bool operator==(const Out&) const = default;
};

std::vector<Out> splitAll(const std::vector<std::string>& chunks, std::size_t cap) {
  LineSplitter s(cap);
  std::vector<Out> out;
  auto take = [&](const Line& l) { out.push_back({std::string(l.text), l.truncated}); };
  for (const auto& c : chunks) s.Feed(c, take);
  s.Finish(take);
  return out;
}

TEST(LineSplitter, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t cap;
    std::vector<Out> want;
  };
  // Only one carriage return is removed, so "b\r\r\n" gives "b\r". At cap 4, "abcd" passes
  // unflagged, while "abcdef" becomes "abcd" with the flag set.
  const Case cases[] = {
      {"plain lines", "a\nbc\n", 10, {{"a", false}, {"bc", false}}},
      {"carriage return before the line feed", "a\r\nb\r\r\n", 10, {{"a", false}, {"b\r", false}}},
      {"empty lines", "\n\n", 10, {{"", false}, {"", false}}},
      {"unterminated last line", "a\nrest", 10, {{"a", false}, {"rest", false}}},
      {"line exactly at the cap", "abcd\n", 4, {{"abcd", false}}},
      {"line over the cap is cut and flagged", "abcdef\nxy\n", 4, {{"abcd", true}, {"xy", false}}},
      {"unterminated line over the cap", "abcdefgh", 4, {{"abcd", true}}},
      {"nothing", "", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitAll({c.input}, c.cap), c.want);
    // The same stream split at every byte boundary gives the same lines.
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(splitAll({c.input.substr(0, i), c.input.substr(i)}, c.cap), c.want);
    }
    std::vector<std::string> bytes;
    // One-byte chunks force each non-empty line through the held partial buffer.
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(splitAll(bytes, c.cap), c.want);
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheCap) {
  LineSplitter s(1024);
  std::string chunk(64 * 1024, 'x');
  int lines = 0;
  for (int i = 0; i < 160; ++i) {  // 10 MiB without a line feed
    s.Feed(chunk, [&](const Line&) { ++lines; });
    ASSERT_LE(s.pending(), 1024u);
  }
  EXPECT_EQ(lines, 0);
  EXPECT_TRUE(s.pendingTruncated());
  // The line feed completes the overlong line, which comes out cut to 1024 bytes; "next" then
  // shows that the truncated state was cleared.
  s.Feed("\nnext\n", [&](const Line& l) {
    ++lines;
    if (lines == 1) {
      EXPECT_TRUE(l.truncated && l.text.size() == 1024);
    }
    if (lines == 2) {
      EXPECT_EQ(l.text, "next");
    }
  });
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace vexa::core
