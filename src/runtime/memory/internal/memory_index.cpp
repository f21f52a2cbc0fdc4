/*
 * Keeps an in-memory inverted index of kernel memory entries, one table per kind, and searches it
 * by relevance or by id. Entries and queries are both split, lower-cased and freed of stop words
 * by forEachTerm, so their terms can be compared byte for byte. Each Table ties postings,
 * documents and a total length together, and add and erase change all three. SQLite supplies the
 * Unicode tokenizer; no rows are stored in it. Entries are held by pointer and must stay in place
 * while indexed. Until a rebuild succeeds, add, remove and search fail with the stored reason.
 */
#include "runtime/memory/internal/memory_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/memory/memory.h"

namespace vexa::runtime::internal {
namespace {

using core::Result;

// The word splitter and case folding for text beyond ASCII: SQLite's unicode61 tokenizer with
// letters, digits, private-use characters and combining marks forming words together with "_",
// diacritics kept, since the analysis only lower-cases.
constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "0",          "tokenchars", "_",
                                          "categories",        "L* N* Co M*"};

// Kinds in the order of their tables.
constexpr std::array<std::string_view, 3> kKinds = {"note", "tool_call", "annotation"};

// The result selects the element of Db::tables. An unknown kind gives -1, which callers must test
// before the cast to an unsigned index.
int kindTable(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

// The English stop words of the Snowball list. Its contracted forms ("isn't") are left out:
// the splitter breaks words at apostrophes, so they never occur as terms.
constexpr std::string_view kStopWords[] = {
    "i",       "me",      "my",    "myself",   "we",         "our",   "ours",    "ourselves",
    "you",     "your",    "yours", "yourself", "yourselves", "he",    "him",     "his",
    "himself", "she",     "her",   "hers",     "herself",    "it",    "its",     "itself",
    "they",    "them",    "their", "theirs",   "themselves", "what",  "which",   "who",
    "whom",    "this",    "that",  "these",    "those",      "am",    "is",      "are",
    "was",     "were",    "be",    "been",     "being",      "have",  "has",     "had",
    "having",  "do",      "does",  "did",      "doing",      "would", "should",  "could",
    "ought",   "cannot",  "a",     "an",       "the",        "and",   "but",     "if",
    "or",      "because", "as",    "until",    "while",      "of",    "at",      "by",
    "for",     "with",    "about", "against",  "between",    "into",  "through", "during",
    "before",  "after",   "above", "below",    "to",         "from",  "up",      "down",
    "in",      "out",     "on",    "off",      "over",       "under", "again",   "further",
    "then",    "once",    "here",  "there",    "when",       "where", "why",     "how",
    "all",     "any",     "both",  "each",     "few",        "more",  "most",    "other",
    "some",    "such",    "no",    "nor",      "not",        "only",  "own",     "same",
    "so",      "than",    "too",   "very"};

// The stop words grouped by length and first byte: a term is compared with the few that share
// both, with no hashing (most terms share them with none).
struct StopWordTable {
  // Length of "yourselves" and "themselves"; a longer word in the list needs a larger value.
  static constexpr std::size_t kLongest = 10;
  std::vector<std::string_view> words;  // ordered by length, then first byte
  struct Span {
    std::uint16_t begin = 0;
    std::uint16_t count = 0;
  };
  std::array<std::array<Span, 256>, kLongest + 1> spans{};
};

// Keeps the indexing of the table in range: building it reads the first byte of each word and uses
// the word's length as an index into spans.
static_assert(std::ranges::all_of(kStopWords, [](std::string_view w) {
  return !w.empty() && w.size() <= StopWordTable::kLongest;
}));

const StopWordTable& stopWordTable() {
  static const StopWordTable table = [] {
    StopWordTable t;
    t.words.assign(std::begin(kStopWords), std::end(kStopWords));
    // Puts words of equal length and first byte side by side, so one Span covers them: "am", "an",
    // "as" and "at" become a group with count 4.
    std::sort(t.words.begin(), t.words.end(), [](std::string_view a, std::string_view b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (std::size_t i = 0; i < t.words.size(); ++i) {
      auto& span = t.spans[t.words[i].size()][static_cast<unsigned char>(t.words[i][0])];
      if (span.count == 0) span.begin = static_cast<std::uint16_t>(i);
      ++span.count;
    }
    return t;
  }();
  return table;
}

// Expects a term that is already lower-cased: "The" would not match.
bool isStopWord(std::string_view term) {
  // Every stop word is short and plain lower-case ASCII.
  if (term.empty() || term.size() > StopWordTable::kLongest) return false;
  const StopWordTable& t = stopWordTable();
  const auto span = t.spans[term.size()][static_cast<unsigned char>(term[0])];
  for (std::size_t i = span.begin; i < span.begin + span.count; ++i) {
    if (std::memcmp(t.words[i].data(), term.data(), term.size()) == 0) return true;
  }
  return false;
}

// ASCII letters, digits and "_" are the word characters of ASCII; every other ASCII byte
// separates words. Bytes from 0x80 up belong to characters the Unicode tokenizer judges.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};  // 0 separator, 1 word, 2 beyond ASCII
  for (int c = 0; c < 256; ++c) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    t[static_cast<std::size_t>(c)] = c >= 0x80 ? 2 : word ? 1 : 0;
  }
  return t;
}();

constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

// Fetches the FTS5 interface in SQLite's way: fts5(?1) writes the pointer into the variable bound
// as "fts5_api_ptr". Without FTS5 the statement does not prepare and null is returned; finalizing
// a null statement does nothing.
fts5_api* fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

// Okapi BM25 with the usual constants; scores are summed over the query's terms in query
// order, so equal inputs give bit-identical scores.
constexpr double kK1 = 1.2;
// kK1 limits how much repeats of a term add, and kB sets how strongly a long document is marked
// down.
constexpr double kB = 0.75;

}  // namespace

// Builds the text that gets indexed. Kind is part of it, so a search for "note" among the notes
// matches each of them.
std::string searchableMemoryText(const KernelMemoryEntry& entry) {
  std::string out;
  out.reserve(entry.Kind.size() + entry.Text.size() + entry.Method.size() +
              entry.ParamsExcerpt.size() + entry.ResultExcerpt.size() + entry.ErrorExcerpt.size() +
              5);
  for (const std::string* part : {&entry.Kind, &entry.Text, &entry.Method, &entry.ParamsExcerpt,
                                  &entry.ResultExcerpt, &entry.ErrorExcerpt}) {
    // Keeps the last word of one part from joining the first word of the next. Empty parts get
    // their newline too, which makes the five that the reserve counts.
    if (part != &entry.Kind) out += '\n';
    out += *part;
  }
  return out;
}

struct MemoryIndex::Db {
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Posting {
    std::int64_t id;
    std::uint32_t count;  // occurrences of the term in the document
  };
  // The postings of one term, ascending by document id. The oldest documents go first, so the
  // list drops its head without moving the rest, and compacts when the dropped part dominates.
  class Postings {
   public:
    [[nodiscard]] std::size_t size() const { return items_.size() - head_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] const Posting& operator[](std::size_t i) const { return items_[head_ + i]; }

    // The id must not be in the list yet; add sees to that by first erasing a document of the same
    // id.
    void insert(Posting p) {
      // Ids mostly grow, so the new posting mostly goes last.
      if (empty() || items_.back().id < p.id) {
        items_.push_back(p);
        return;
      }
      items_.insert(find(p.id), p);
    }
    void erase(std::int64_t id) {
      auto at = find(id);
      if (at == items_.end() || at->id != id) return;
      if (at == items_.begin() + static_cast<std::ptrdiff_t>(head_)) {
        ++head_;
        if (head_ == items_.size()) {
          items_.clear();
          head_ = 0;
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
          // With 64 stored postings the 32nd dropped head meets both conditions, and the 32 left
          // move to the front. A move shifts no more postings than were dropped, which keeps
          // dropping cheap.
          items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
          head_ = 0;
        }
        return;
      }
      items_.erase(at);
    }

   private:
    // Searches from head_ on, since dropped postings may still lie before it.
    std::vector<Posting>::iterator find(std::int64_t id) {
      return std::lower_bound(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), id,
                              [](const Posting& p, std::int64_t v) { return p.id < v; });
    }
    std::vector<Posting> items_;
    std::size_t head_ = 0;
  };
  struct TermData {
    Postings postings;
    // The document being added when this term last occurred in it, and how often so far.
    std::uint64_t seen_in = 0;
    // Valid while seen_in equals the number of the running add, which resets it at the term's
    // first occurrence in the document.
    std::uint32_t seen = 0;
  };
  using Terms = std::unordered_map<std::string, TermData, StringHash, std::equal_to<>>;
  using Term = Terms::value_type;
  // Points at an entry it does not own, and at nodes of Terms, whose addresses an unordered_map
  // keeps when it grows.
  struct Doc {
    const KernelMemoryEntry* entry;
    std::uint32_t length;      // analysed terms, repeats counted
    std::vector<Term*> terms;  // distinct terms
  };
  struct Table {
    Terms terms;
    std::unordered_map<std::int64_t, Doc> docs;
    // Sum of length over docs; search divides it by their number to get the average length.
    std::int64_t total_length = 0;
  };

  sqlite3* db = nullptr;
  fts5_tokenizer tokenizer{};
  Fts5Tokenizer* tok = nullptr;
  std::array<Table, kKinds.size()> tables;
  std::uint64_t adds = 0;  // numbers each add, for TermData::seen_in
  // Scratch space of the analysis, kept between calls.
  mutable std::string folded;

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // The tokenizer is deleted before the connection it came from is closed. Either pointer may be
  // null after a failed open, and sqlite3_close accepts null.
  ~Db() {
    if (tok != nullptr) tokenizer.xDelete(tok);
    sqlite3_close(db);
  }

  static Result<std::unique_ptr<Db>> open() {
    auto d = std::make_unique<Db>();
    if (sqlite3_open_v2(":memory:", &d->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string why = d->db ? sqlite3_errmsg(d->db) : "out of memory";
      return core::fail("open memory index: " + why);
    }
    fts5_api* api = fts5Api(d->db);
    if (api == nullptr) return core::fail("open memory index: full-text search is unavailable");
    void* context = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &context, &d->tokenizer) != SQLITE_OK ||
        d->tokenizer.xCreate(context, const_cast<const char**>(kTokenizerArgs),
                             static_cast<int>(std::size(kTokenizerArgs)), &d->tok) != SQLITE_OK) {
      d->tok = nullptr;
      return core::fail("open memory index: cannot create the text analyser");
    }
    return d;
  }

  // Calls fn(term) for every word of text through the Unicode tokenizer, stop words included.
  template <typename Fn>
  Result<void> tokenizeUnicode(std::string_view text, Fn& fn) const {
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets fn through
    // ctx. The token must be used or copied during the call.
    auto on_token = [](void* ctx, int, const char* token, int size, int, int) -> int {
      (*static_cast<Fn*>(ctx))(std::string_view(token, static_cast<std::size_t>(size)));
      return SQLITE_OK;
    };
    int rc = tokenizer.xTokenize(tok, &fn, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                 static_cast<int>(text.size()), on_token);
    if (rc != SQLITE_OK) {
      return core::fail("analyse memory text: " + std::string(sqlite3_errstr(rc)));
    }
    return {};
  }

  // Calls fn(term) for every analysed term of text, in order. Runs of ASCII word characters
  // are split and folded here; a run that holds any byte beyond ASCII goes to the Unicode
  // tokenizer whole. ASCII separators separate there too, so both give the same terms.
  template <typename Fn>
  Result<void> forEachTerm(std::string_view text, Fn&& fn) const {
    auto emit = [&fn](std::string_view term) {
      if (!isStopWord(term)) fn(term);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      while (i < n && kByteClass[p[i]] == 0) ++i;
      std::size_t start = i;
      std::uint8_t classes = 0;
      while (i < n && kByteClass[p[i]] != 0) classes |= kByteClass[p[i++]];
      if (start == i) break;
      std::string_view run = text.substr(start, i - start);
      // For "Read_File naïve" the first run is folded here to "read_file" and the second goes to
      // the tokenizer, which may split a run further, for instance at a dash beyond ASCII.
      if (classes & 2) {
        if (auto ok = tokenizeUnicode(run, emit); !ok) return ok;
        continue;
      }
      // One buffer serves run after run, so fn must copy a term it wants to keep and must not
      // start another analysis. For the same reason two threads must not analyse text on one Db at
      // once.
      folded.assign(run);
      for (char& c : folded) c = kLower[static_cast<unsigned char>(c)];
      emit(folded);
    }
    return {};
  }

  Result<std::vector<std::string>> analyze(std::string_view text) const {
    std::vector<std::string> terms;
    if (auto ok = forEachTerm(text, [&](std::string_view t) { terms.emplace_back(t); }); !ok) {
      return std::unexpected(ok.error());
    }
    return terms;
  }

  // Gives the terms of analyze without the ASCII shortcut, by handing the whole text to the
  // tokenizer.
  Result<std::vector<std::string>> analyzeUnicode(std::string_view text) const {
    std::vector<std::string> terms;
    auto keep = [&](std::string_view t) {
      if (!isStopWord(t)) terms.emplace_back(t);
    };
    if (auto ok = tokenizeUnicode(text, keep); !ok) return std::unexpected(ok.error());
    return terms;
  }

  // Indexes entry under its kind and id, replacing a document that has both. An unknown kind is
  // ignored and counts as success. If the analysis fails, the document to be replaced is already
  // gone.
  Result<void> add(const KernelMemoryEntry& entry) {
    int k = kindTable(entry.Kind);
    if (k < 0) return {};
    Table& t = tables[static_cast<std::size_t>(k)];
    if (auto it = t.docs.find(entry.ID); it != t.docs.end()) erase(t, it);

    // Each distinct term once, with its count.
    const std::uint64_t mark = ++adds;
    Doc doc{.entry = &entry, .length = 0, .terms = {}};
    // A note with the text "run run fast" and its other parts empty gives note, run, run and fast:
    // length 4, three distinct terms, and seen 2 for run.
    auto ok = forEachTerm(searchableMemoryText(entry), [&](std::string_view term) {
      auto it = t.terms.find(term);
      if (it == t.terms.end()) it = t.terms.emplace(std::string(term), TermData()).first;
      TermData& data = it->second;
      if (data.seen_in != mark) {
        data.seen_in = mark;
        data.seen = 0;
        doc.terms.push_back(&*it);
      }
      ++data.seen;
      ++doc.length;
    });
    if (!ok) {
      // Terms met only in this document are left without postings.
      std::erase_if(t.terms, [](const Term& term) { return term.second.postings.empty(); });
      return ok;
    }
    // Postings are written after the whole text was analysed, so a failed analysis leaves no part
    // of the document in the lists.
    for (Term* term : doc.terms) {
      term->second.postings.insert({.id = entry.ID, .count = term->second.seen});
    }
    t.total_length += doc.length;
    t.docs.emplace(entry.ID, std::move(doc));
    return {};
  }

  // Takes the document out of its terms' postings and drops terms that no document uses any more.
  // The document itself goes last, since the steps before read its terms and length.
  static void erase(Table& t, std::unordered_map<std::int64_t, Doc>::iterator it) {
    const std::int64_t id = it->first;
    for (Term* term : it->second.terms) {
      auto& postings = term->second.postings;
      postings.erase(id);
      // Empty postings mean that no other document points at this node. The term pointer is dead
      // after this line.
      if (postings.empty()) t.terms.erase(t.terms.find(term->first));
    }
    t.total_length -= it->second.length;
    t.docs.erase(it);
  }

  // Compares addresses, so an equal copy of the entry is not held.
  bool holds(const KernelMemoryEntry& entry) const {
    int k = kindTable(entry.Kind);
    if (k < 0) return false;
    const Table& t = tables[static_cast<std::size_t>(k)];
    auto it = t.docs.find(entry.ID);
    return it != t.docs.end() && it->second.entry == &entry;
  }

  // Leaves the index alone when another object has taken over the same kind and id.
  void remove(const KernelMemoryEntry& entry) {
    if (!holds(entry)) return;
    Table& t = tables[static_cast<std::size_t>(kindTable(entry.Kind))];
    erase(t, t.docs.find(entry.ID));
  }

  // Finds the entries that contain at least one query term. limit must be above 0, because the
  // early exit compares it after the first hit is stored.
  std::vector<const KernelMemoryEntry*> search(const Table& t,
                                               const std::vector<std::string>& query_terms,
                                               std::size_t limit, Order order) const {
    // The postings of each distinct query term, in query order.
    std::vector<const Postings*> lists;
    // A repeated query term counts once. The views point into query_terms, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const auto& term : query_terms) {
      if (!seen.insert(term).second) continue;
      auto it = t.terms.find(term);
      lists.push_back(it == t.terms.end() ? nullptr : &it->second.postings);
    }
    // Every matching document once, ascending by id: a merge of the lists.
    std::vector<std::size_t> cursor(lists.size(), 0);
    struct Hit {
      std::int64_t id;
      double rank;
    };
    std::vector<Hit> hits;
    const bool ranked = order == Order::kRelevance;
    const double rows = static_cast<double>(t.docs.size());
    // The average is 0 when there are no documents, but then there are no postings either and the
    // score that divides by it is not reached.
    const double avgdl = rows > 0 ? static_cast<double>(t.total_length) / rows : 0;
    std::vector<double> idf(lists.size(), 0);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (lists[i] == nullptr) continue;
      double matching = static_cast<double>(lists[i]->size());
      idf[i] = std::log((rows - matching + 0.5) / (matching + 0.5));
      // With 10 documents, a term in 2 gives ln(8.5 / 2.5), about 1.22, but a term in 5 or more
      // gives zero or less. The small positive floor lets such a match still raise the score.
      if (idf[i] <= 0.0) idf[i] = 1e-6;
    }
    for (;;) {
      // Each round takes the smallest id at the cursors and advances the lists that hold it: lists
      // with ids 1, 4 and 4, 7 give 1, 4 and 7, with both terms scored together at 4.
      std::int64_t next = INT64_MAX;
      bool any = false;
      for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i] == nullptr || cursor[i] == lists[i]->size()) continue;
        next = std::min(next, (*lists[i])[cursor[i]].id);
        any = true;
      }
      if (!any) break;
      double score = 0;
      double length = 0;
      if (ranked) length = static_cast<double>(t.docs.find(next)->second.length);
      for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i] == nullptr || cursor[i] == lists[i]->size()) continue;
        const Posting& p = (*lists[i])[cursor[i]];
        if (p.id != next) continue;
        ++cursor[i];
        if (!ranked) continue;
        double f = p.count;
        // At average length one occurrence gives 2.2 / 2.2 = 1, thus the idf itself, and three
        // give 6.6 / 4.2, about 1.57 times it.
        score += idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / avgdl)));
      }
      hits.push_back({next, -1.0 * score});
      // Ids come in ascending order, so the first limit hits are final. With ranking a later
      // document may score higher, so the merge runs to its end.
      if (!ranked && hits.size() == limit) break;
    }
    if (ranked) {
      auto better = [](const Hit& a, const Hit& b) {
        // rank is the negated score, so lower is better. Equal ranks go by id, which makes the
        // order definite.
        return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
      };
      if (hits.size() > limit) {
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit),
                          hits.end(), better);
        hits.resize(limit);
      } else {
        std::sort(hits.begin(), hits.end(), better);
      }
    }
    std::vector<const KernelMemoryEntry*> out;
    out.reserve(hits.size());
    for (const Hit& h : hits) out.push_back(t.docs.find(h.id)->second.entry);
    return out;
  }
};

MemoryIndex::MemoryIndex() : closed_reason_("memory index is not built") {}
// The destructor and the moves are defined here because Db is a complete type at this point, which
// deleting it needs.
MemoryIndex::~MemoryIndex() = default;
MemoryIndex::MemoryIndex(MemoryIndex&&) noexcept = default;
MemoryIndex& MemoryIndex::operator=(MemoryIndex&&) noexcept = default;

bool MemoryIndex::isOpen() const { return db_ != nullptr; }

// Frees the index; reason becomes the error text of later calls until a rebuild.
void MemoryIndex::close(std::string reason) {
  db_.reset();
  closed_reason_ = std::move(reason);
}

// Builds a new index aside and installs it after the last entry was added. On failure the index
// stays closed with that error as reason, and the previous contents are gone.
Result<void> MemoryIndex::rebuild(std::span<const KernelMemoryEntry* const> entries) {
  close("memory index is being rebuilt");
  auto db = Db::open();
  if (!db) {
    closed_reason_ = db.error().message();
    return std::unexpected(db.error());
  }
  for (const KernelMemoryEntry* entry : entries) {
    if (auto ok = (*db)->add(*entry); !ok) {
      closed_reason_ = ok.error().message();
      return ok;
    }
  }
  db_ = std::move(*db);
  return {};
}

Result<void> MemoryIndex::add(const KernelMemoryEntry& entry) {
  if (!db_) return core::fail(closed_reason_);
  return db_->add(entry);
}

bool MemoryIndex::holds(const KernelMemoryEntry& entry) const {
  return db_ != nullptr && db_->holds(entry);
}

// Asks by kind and id alone, whichever object was indexed, unlike holds.
bool MemoryIndex::hasDocument(std::string_view kind, std::int64_t id) const {
  if (db_ == nullptr) return false;
  int k = kindTable(kind);
  return k >= 0 && db_->tables[static_cast<std::size_t>(k)].docs.contains(id);
}

// A closed index is an error, but an entry that is not held is not.
Result<void> MemoryIndex::remove(const KernelMemoryEntry& entry) {
  if (!db_) return core::fail(closed_reason_);
  db_->remove(entry);
  return {};
}

Result<std::vector<std::string>> MemoryIndex::analyze(std::string_view text) const {
  if (!db_) return core::fail(closed_reason_);
  return db_->analyze(text);
}

Result<std::vector<std::string>> MemoryIndex::analyzeUnicode(std::string_view text) const {
  if (!db_) return core::fail(closed_reason_);
  return db_->analyzeUnicode(text);
}

// An unknown kind or a limit of 0 gives an empty result. So does a query of stop words such as
// "what is the", which leaves no terms to look up.
Result<std::vector<const KernelMemoryEntry*>> MemoryIndex::search(std::string_view query,
                                                                  std::string_view kind,
                                                                  std::size_t limit,
                                                                  Order order) const {
  if (!db_) return core::fail(closed_reason_);
  int k = kindTable(kind);
  if (k < 0 || limit == 0) return std::vector<const KernelMemoryEntry*>();
  auto terms = db_->analyze(query);
  if (!terms) return std::unexpected(terms.error());
  return db_->search(db_->tables[static_cast<std::size_t>(k)], *terms, limit, order);
}

}  // namespace vexa::runtime::internal
