#include "runtime/memory/internal/memory_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "runtime/memory/memory.h"

namespace vexa::runtime::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

KernelMemoryEntry note(std::int64_t id, std::string text) {
  return KernelMemoryEntry{.ID = id, .Kind = "note", .CreatedAt = "t", .Text = std::move(text)};
}

std::vector<std::int64_t> ids(const std::vector<const KernelMemoryEntry*>& hits) {
  std::vector<std::int64_t> out;
  for (const auto* h : hits) out.push_back(h->ID);
  return out;
}

TEST(MemoryIndex, AnalysesIntoLowerCaseWordsWithoutStopWords) {
  MemoryIndex index;
  ASSERT_TRUE(index.rebuild({}).has_value());
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"underscores join words", "tool_call read_file", {"tool_call", "read_file"}},
      {"punctuation splits", "main.go: src/x-y", {"main", "go", "src", "x", "y"}},
      {"lower-cased", "Retry POLICY", {"retry", "policy"}},
      {"stop words dropped", "The cat is on the mat and it sleeps", {"cat", "mat", "sleeps"}},
      {"digits are words", "error 404 at line 3.5", {"error", "404", "line", "3", "5"}},
      {"letters beyond ASCII, diacritics kept", "Café NAÏVE Größe", {"café", "naïve", "größe"}},
      {"combining marks stay in the word", "x\u0303y", {"x\u0303y"}},
      {"apostrophes split", "don't", {"don", "t"}},
      {"query syntax is plain text",
       "NEAR(a b) AND \"x\" text:secret* -c ^d",
       {"near", "b", "x", "text", "secret", "c", "d"}},
      {"only separators and stop words", " -- the, of! ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto terms = index.analyze(c.text);
    ASSERT_TRUE(terms.has_value()) << terms.error().message();
    EXPECT_THAT(*terms, ElementsAreArray(c.want));
  }
}

TEST(MemoryIndex, HostileQueriesAreReadAsPlainWords) {
  std::deque<KernelMemoryEntry> entries = {
      note(1, "walked near the river"),
      note(2, "the secret text of the plan"),
      note(3, "OR and AND are words here: or"),
      note(4, "column filter text:secret"),
      note(5, "unrelated entry"),
  };
  std::vector<const KernelMemoryEntry*> ptrs;
  for (const auto& e : entries) ptrs.push_back(&e);
  MemoryIndex index;
  ASSERT_TRUE(index.rebuild(ptrs).has_value());

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::int64_t> want;  // sorted ids
  };
  const Case cases[] = {
      {"NEAR operator", "NEAR(river walked, 2)", {1}},
      {"unbalanced parenthesis", "((river", {1}},
      {"unbalanced quote", "\"river", {1}},
      {"quote inside a word", "riv\"er", {}},
      {"AND between words matches either", "river AND plan", {1, 2}},
      {"NOT is a stop word", "NOT river", {1}},
      {"column filter", "text:river", {1, 2, 4}},
      {"prefix star", "riv*", {}},
      {"star alone", "*", {}},
      {"caret and minus", "^river -plan", {1, 2}},
      {"braces", "{text secret} : + -", {2, 4}},
      {"only operators that are stop words", "OR AND NOT", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = index.search(c.query, "note", 5000);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    auto got = ids(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(MemoryIndex, FiltersByKindAndRanksByRelevance) {
  std::deque<KernelMemoryEntry> entries = {
      note(1, "alpha"),
      note(2, "alpha alpha beta"),
      note(3, "beta gamma delta epsilon alpha"),
      KernelMemoryEntry{.ID = 4, .Kind = "annotation", .Text = "alpha"},
      KernelMemoryEntry{.ID = 5, .Kind = "tool_call", .Method = "alpha"},
      KernelMemoryEntry{.ID = 6, .Kind = "other", .Text = "alpha"},
  };
  std::vector<const KernelMemoryEntry*> ptrs;
  for (const auto& e : entries) ptrs.push_back(&e);
  MemoryIndex index;
  ASSERT_TRUE(index.rebuild(ptrs).has_value());

  auto notes = index.search("alpha", "note", 5000);
  ASSERT_TRUE(notes.has_value());
  EXPECT_THAT(ids(*notes), ElementsAre(2, 1, 3));  // more occurrences, shorter text first
  EXPECT_THAT(ids(*index.search("alpha", "annotation", 5000)), ElementsAre(4));
  EXPECT_THAT(ids(*index.search("alpha", "tool_call", 5000)), ElementsAre(5));
  EXPECT_THAT(ids(*index.search("alpha", "other", 5000)), IsEmpty());
  EXPECT_THAT(ids(*index.search("alpha", "note", 2)), ElementsAre(2, 1));
  // The kind word itself is part of every document's text.
  EXPECT_THAT(ids(*index.search("annotation", "annotation", 5000)), ElementsAre(4));
}

TEST(MemoryIndex, ClosedIndexFailsUntilRebuilt) {
  std::deque<KernelMemoryEntry> entries = {note(1, "alpha")};
  MemoryIndex index;
  EXPECT_FALSE(index.search("alpha", "note", 10).has_value());
  ASSERT_TRUE(index.rebuild({}).has_value());
  ASSERT_TRUE(index.begin().has_value());
  ASSERT_TRUE(index.add(entries[0]).has_value());
  ASSERT_TRUE(index.commit().has_value());
  EXPECT_TRUE(index.holds(entries[0]));
  EXPECT_THAT(ids(*index.search("alpha", "note", 10)), ElementsAre(1));

  index.close("disk on fire");
  auto hits = index.search("alpha", "note", 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().message(), "disk on fire");
  EXPECT_FALSE(index.holds(entries[0]));
}

TEST(MemoryIndex, RemovingADocumentForgetsOnlyIt) {
  std::deque<KernelMemoryEntry> entries = {note(1, "alpha beta"), note(2, "beta gamma"),
                                           note(2, "duplicate id gamma")};
  MemoryIndex index;
  ASSERT_TRUE(
      index.rebuild(std::vector<const KernelMemoryEntry*>{&entries[0], &entries[1], &entries[2]})
          .has_value());
  // The later entry with id 2 replaced the earlier one.
  EXPECT_FALSE(index.holds(entries[1]));
  EXPECT_TRUE(index.holds(entries[2]));
  EXPECT_THAT(ids(*index.search("duplicate", "note", 10)), ElementsAre(2));
  EXPECT_THAT(ids(*index.search("beta", "note", 10)), ElementsAre(1));

  ASSERT_TRUE(index.begin().has_value());
  ASSERT_TRUE(index.remove(entries[1]).has_value());  // not indexed: nothing happens
  ASSERT_TRUE(index.remove(entries[0]).has_value());
  ASSERT_TRUE(index.commit().has_value());
  EXPECT_THAT(ids(*index.search("beta alpha", "note", 10)), IsEmpty());
  EXPECT_THAT(ids(*index.search("gamma", "note", 10)), ElementsAre(2));
}

TEST(SearchableMemoryText, JoinsTheFieldsWithLineFeeds) {
  KernelMemoryEntry e{.ID = 1,
                      .Kind = "tool_call",
                      .Method = "read_file",
                      .ParamsExcerpt = "{}",
                      .ErrorExcerpt = "boom"};
  EXPECT_EQ(searchableMemoryText(e), "tool_call\n\nread_file\n{}\n\nboom");
}

}  // namespace
}  // namespace vexa::runtime::internal
