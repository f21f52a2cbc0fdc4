/*
 * Exercises the in-memory text index through its public methods and compares it with two
 * references: the Unicode tokenizer path of the same index, and an FTS5 table in SQLite. The tests
 * first bring an index into the open state with a rebuild, then add, remove, analyse or search.
 * The index keeps pointers to the entries, so the tests that index any hold them in a deque for as
 * long as the index reads them. Random inputs come from generators with fixed seeds, so a failure
 * repeats on the next run.
 */
#include "runtime/memory/internal/memory_index.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <map>
#include <random>
#include <string>

#include "runtime/memory/memory.h"

namespace vexa::runtime::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The time is a dummy, since it is not part of the searchable text. The kind is, so each document
// made here also holds the term "note", which counts towards its length in the ranking.
KernelMemoryEntry note(std::int64_t id, std::string text) {
  return KernelMemoryEntry{.ID = id, .Kind = "note", .CreatedAt = "t", .Text = std::move(text)};
}

// Keeps the order of the hits, so comparing the result with a list checks the ranking as well as
// the matches.
std::vector<std::int64_t> ids(const std::vector<const KernelMemoryEntry*>& hits) {
  std::vector<std::int64_t> out;
  for (const auto* h : hits) out.push_back(h->ID);
  return out;
}

// The rebuild over no entries is there to open the index, which analyze requires. Terms are
// compared in order and in number, so a lost, repeated or swapped term fails the case.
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
      {"words next to stop words kept",
       "thee ourselve yourselvesx abouts i_ Nor",
       {"thee", "ourselve", "yourselvesx", "abouts", "i_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto terms = index.analyze(c.text);
    ASSERT_TRUE(terms.has_value()) << terms.error().message();
    EXPECT_THAT(*terms, ElementsAreArray(c.want));
  }
}

// Operators of a full-text query language must lose their meaning and leave plain words, any of
// which is enough for a hit.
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
  // For example, "text:river" becomes the terms text and river: river is in note 1, text in notes
  // 2 and 4, hence {1, 2, 4}. In "^river -plan" the minus excludes nothing, so note 2 matches
  // through plan. A quote inside a word splits it, and neither "riv" nor "er" is a word of any
  // note.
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
    // Only the set of matches matters here, so the relevance order is sorted away.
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
  // With the kind word the notes have 2, 4 and 6 terms, on average 4. The term weight is the same
  // for all three, so the frequency part decides: note 2 gets 2*2.2/(2+1.2) = 1.38, note 1 gets
  // 2.2/(1+0.75) = 1.26 and note 3 gets 2.2/(1+1.65) = 0.83.
  EXPECT_THAT(ids(*notes), ElementsAre(2, 1, 3));  // more occurrences, shorter text first
  EXPECT_THAT(ids(*index.search("alpha", "annotation", 5000)), ElementsAre(4));
  EXPECT_THAT(ids(*index.search("alpha", "tool_call", 5000)), ElementsAre(5));
  // An entry of an unsearchable kind is skipped without failing the rebuild, and searching for
  // that kind is a success with no hits.
  EXPECT_THAT(ids(*index.search("alpha", "other", 5000)), IsEmpty());
  // The limit applies after ranking, so the two best notes remain, not the two lowest ids.
  EXPECT_THAT(ids(*index.search("alpha", "note", 2)), ElementsAre(2, 1));
  // The kind word itself is part of every document's text.
  EXPECT_THAT(ids(*index.search("annotation", "annotation", 5000)), ElementsAre(4));
}

TEST(MemoryIndex, ClosedIndexFailsUntilRebuilt) {
  std::deque<KernelMemoryEntry> entries = {note(1, "alpha")};
  MemoryIndex index;
  // A newly constructed index is closed until its first rebuild.
  EXPECT_FALSE(index.search("alpha", "note", 10).has_value());
  ASSERT_TRUE(index.rebuild({}).has_value());
  ASSERT_TRUE(index.add(entries[0]).has_value());
  EXPECT_TRUE(index.holds(entries[0]));
  EXPECT_THAT(ids(*index.search("alpha", "note", 10)), ElementsAre(1));

  index.close("disk on fire");
  auto hits = index.search("alpha", "note", 10);
  ASSERT_FALSE(hits.has_value());
  // The reason given to close comes back unchanged as the search error.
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
  // The replaced entry also held "beta". Its terms must be gone along with it, or id 2 would show
  // up here.
  EXPECT_THAT(ids(*index.search("beta", "note", 10)), ElementsAre(1));

  // Removal goes by object, not by id: entries[1] shares id 2 with the indexed entries[2], which
  // the "gamma" search below must still find.
  ASSERT_TRUE(index.remove(entries[1]).has_value());  // not indexed: nothing happens
  ASSERT_TRUE(index.remove(entries[0]).has_value());
  EXPECT_THAT(ids(*index.search("beta alpha", "note", 10)), IsEmpty());
  EXPECT_THAT(ids(*index.search("gamma", "note", 10)), ElementsAre(2));
}

// Random text over a small vocabulary, with separators, upper case, stop words, letters beyond
// ASCII, combining marks, separators beyond ASCII, invalid UTF-8 and NUL bytes.
std::string randomText(std::mt19937& rng, int words) {
  static const char* const kPieces[] = {
      "alpha",      "Beta",      "GAMMA",  "delta_x", "the",   "and",      "404",
      "x9",         "read_file", "café",   "NAÏVE",   "Größe", "x\u0303y", "\u6f22\u5b57",
      "\U0001F600", "\u00a0",    "\u2014", "\xff",    "\xc3",  "caf\xc3",  "é_é",
      "İstanbul",   "ǅemal",     "\u2160", "a'b",     "Ω",     "ﬁle",
  };
  // The empty separator lets neighbouring pieces run together, so "alpha" and "x9" can form one
  // word and a cut-off UTF-8 sequence can meet the bytes of the next piece.
  static const char* const kSeparators[] = {" ", "  ", "\n", ".",  "-", "/",
                                            ":", "\"", "(",  "\t", ""};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kPieces[rng() % std::size(kPieces)];
    // Appended as a character, because a NUL inside a string literal would end it and add nothing.
    if (rng() % 8 == 0) out.push_back('\0');
    out += kSeparators[rng() % std::size(kSeparators)];
  }
  return out;
}

TEST(MemoryIndex, FastAnalysisEqualsTheUnicodeTokenizer) {
  MemoryIndex index;
  ASSERT_TRUE(index.rebuild({}).has_value());
  std::mt19937 rng(11);
  // Edge cases: a lone continuation byte, a stop word in upper case, stop words inside a longer
  // word, and a text ending two bytes into a three-byte character.
  std::vector<std::string> texts = {"",   " ",   "\x80",    "A",          "_",
                                    "a_", "THE", "The_End", "abc\xe2\x82"};
  // Puts every ASCII character except NUL between two letters: a word character yields one term, a
  // separator yields two.
  for (int c = 1; c < 128; ++c) texts.emplace_back(std::string("x") + static_cast<char>(c) + "Y");
  for (int i = 0; i < 500; ++i) texts.push_back(randomText(rng, 1 + static_cast<int>(rng() % 30)));
  for (const auto& text : texts) {
    auto fast = index.analyze(text);
    auto reference = index.analyzeUnicode(text);
    ASSERT_TRUE(fast.has_value() && reference.has_value());
    ASSERT_EQ(*fast, *reference) << "text: " << text;
  }
}

// The ranking is the one SQLite's own full-text engine gives with its BM25 over the same
// analysed documents, through adds, replacements and removals.
TEST(MemoryIndex, RanksAsTheFullTextEngineDoes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Returns an empty string on success and SQLite's message otherwise, so a failed assertion shows
  // the cause.
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? std::string() : message;
  };
  // The table is contentless: it keeps no text, so a deletion must supply exactly the text that
  // was inserted. The tokenizer options follow the index's word rule, with diacritics kept and
  // underscores inside words.
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE docs USING fts5(text, content='', tokenize=\"unicode61 "
                 "remove_diacritics 0 tokenchars '_' categories 'L* N* Co M*'\")"),
            "");
  MemoryIndex index;
  ASSERT_TRUE(index.rebuild({}).has_value());
  auto quoted = [](std::string_view text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  // The engine gets the analysed terms rather than the raw text. FTS5 drops no stop words itself,
  // so raw text would give other document lengths and scores.
  auto documentOf = [&](const KernelMemoryEntry& e) {
    std::string doc;
    auto terms = index.analyze(searchableMemoryText(e));
    for (const auto& term : *terms) {
      doc += (doc.empty() ? "" : " ") + term;
    }
    return doc;
  };
  std::mt19937 rng(5);
  std::deque<KernelMemoryEntry> entries;
  std::map<std::int64_t, std::string> indexed;  // id -> document in the engine
  // Writes to the column named after the table, which FTS5 reads as a command, here "delete".
  auto engineWrite = [&](const char* what, std::int64_t id, const std::string& doc) {
    return exec(fmt::format("INSERT INTO docs(docs, rowid, text) VALUES('{}', {}, {})", what, id,
                            quoted(doc)));
  };
  for (int step = 0; step < 400; ++step) {
    std::int64_t id = 1 + static_cast<std::int64_t>(rng() % 150);
    // The engine loses the old document before either a removal or a replacement; the index does
    // its own replacing inside add.
    if (auto old = indexed.find(id); old != indexed.end()) {
      ASSERT_EQ(engineWrite("delete", id, old->second), "");
      indexed.erase(old);
    }
    if (rng() % 5 == 0) {  // a removal
      // Replaced entries stay in the deque, so several may carry this id; holds picks out the
      // indexed one.
      for (auto& e : entries) {
        if (e.ID == id && index.holds(e)) {
          ASSERT_TRUE(index.remove(e).has_value());
        }
      }
      continue;
    }
    entries.push_back(note(id, randomText(rng, 1 + static_cast<int>(rng() % 40))));
    ASSERT_TRUE(index.add(entries.back()).has_value());
    std::string doc = documentOf(entries.back());
    ASSERT_EQ(exec(fmt::format("INSERT INTO docs(rowid, text) VALUES({}, {})", id, quoted(doc))),
              "");
    indexed[id] = doc;
  }
  // Builds an OR of quoted terms, so that FTS5 reads none of them as syntax. Repeated terms are
  // left out, since FTS5 would score each repetition again.
  auto engineSearch = [&](const std::vector<std::string>& terms, bool ranked, int limit) {
    std::string expr;
    for (const auto& t : terms) {
      // Searching with the quotes included keeps a term from being found inside a longer one, such
      // as "x" in "x9".
      if (expr.find("\"" + t + "\"") != std::string::npos) continue;
      expr += (expr.empty() ? "\"" : " OR \"") + t + "\"";
    }
    std::vector<std::int64_t> out;
    // A query without terms has no hits in the index, and an empty expression is not sent to the
    // engine.
    if (expr.empty()) return out;
    std::string sql = std::string("SELECT rowid FROM docs WHERE docs MATCH ") + quoted(expr) +
                      (ranked ? " ORDER BY rank, rowid" : "") + " LIMIT " + std::to_string(limit);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  };
  // Counts comparisons with hits, out of 600 (300 queries in two orders), so the test cannot pass
  // on mostly empty results.
  int compared = 0;
  for (int q = 0; q < 300; ++q) {
    std::string query = randomText(rng, 1 + static_cast<int>(rng() % 4));
    auto terms = index.analyze(query);
    ASSERT_TRUE(terms.has_value());
    int limit = rng() % 3 == 0 ? 5 : 5000;
    for (bool ranked : {true, false}) {
      auto hits = index.search(query, "note", static_cast<std::size_t>(limit),
                               ranked ? MemoryIndex::Order::kRelevance : MemoryIndex::Order::kAny);
      ASSERT_TRUE(hits.has_value());
      // The order counts in both modes: even kAny must match the engine's unsorted order here,
      // which is stricter than the header's promise.
      ASSERT_EQ(ids(*hits), engineSearch(*terms, ranked, limit)) << "query: " << query;
      compared += hits->empty() ? 0 : 1;
    }
  }
  EXPECT_GT(compared, 300);  // most queries match something
  sqlite3_close(db);
}

TEST(SearchableMemoryText, JoinsTheFieldsWithLineFeeds) {
  KernelMemoryEntry e{.ID = 1,
                      .Kind = "tool_call",
                      .Method = "read_file",
                      .ParamsExcerpt = "{}",
                      .ErrorExcerpt = "boom"};
  // The two double line feeds are the empty text, after the kind, and the empty result excerpt,
  // before the error.
  EXPECT_EQ(searchableMemoryText(e), "tool_call\n\nread_file\n{}\n\nboom");
}

}  // namespace
}  // namespace vexa::runtime::internal
