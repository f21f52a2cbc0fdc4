#include "runtime/memory/internal/memory_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/memory/memory.h"

namespace vexa::runtime::internal {
namespace {

using core::Result;

// The FTS5 word splitter and case folding: letters, digits, private-use characters and
// combining marks form words together with "_"; diacritics are kept, since the analysis only
// lower-cases. The tables use the same settings, so a stored analysed text, whose terms are
// already split and folded, is read back term for term.
constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "0",          "tokenchars", "_",
                                          "categories",        "L* N* Co M*"};
constexpr const char* kTokenizeOption =
    "unicode61 remove_diacritics 0 tokenchars '_' categories 'L* N* Co M*'";

// Kinds in the order of their tables.
constexpr std::array<std::string_view, 3> kKinds = {"note", "tool_call", "annotation"};

int kindTable(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

// The English stop words of the Snowball list. Its contracted forms ("isn't") are left out:
// the splitter breaks words at apostrophes, so they never occur as terms.
const std::unordered_set<std::string_view>& stopWords() {
  static const std::unordered_set<std::string_view> words = {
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
  return words;
}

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

std::string quoteTerm(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string searchableMemoryText(const KernelMemoryEntry& entry) {
  std::string out;
  out.reserve(entry.Kind.size() + entry.Text.size() + entry.Method.size() +
              entry.ParamsExcerpt.size() + entry.ResultExcerpt.size() + entry.ErrorExcerpt.size() +
              5);
  for (const std::string* part : {&entry.Kind, &entry.Text, &entry.Method, &entry.ParamsExcerpt,
                                  &entry.ResultExcerpt, &entry.ErrorExcerpt}) {
    if (part != &entry.Kind) out += '\n';
    out += *part;
  }
  return out;
}

struct MemoryIndex::Db {
  struct Table {
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* erase = nullptr;
    sqlite3_stmt* search_ranked = nullptr;
    sqlite3_stmt* search_plain = nullptr;
    // id -> the entry whose document is indexed under that id
    std::unordered_map<std::int64_t, const KernelMemoryEntry*> docs;
  };

  sqlite3* db = nullptr;
  fts5_tokenizer tokenizer{};
  Fts5Tokenizer* tok = nullptr;
  std::array<Table, kKinds.size()> tables;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    for (auto& t : tables) {
      sqlite3_finalize(t.insert);
      sqlite3_finalize(t.erase);
      sqlite3_finalize(t.search_ranked);
      sqlite3_finalize(t.search_plain);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    if (tok != nullptr) tokenizer.xDelete(tok);
    sqlite3_close(db);
  }

  core::Error error(std::string_view context) const {
    return core::Error(std::string(context) + ": " + sqlite3_errmsg(db));
  }

  Result<void> exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(error("memory index"));
    }
    return {};
  }

  Result<void> prepare(const std::string& sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(error("memory index"));
    }
    return {};
  }

  Result<void> step(sqlite3_stmt* stmt, std::string_view context) {
    int rc = sqlite3_step(stmt);
    std::optional<core::Error> failed;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) failed = error(context);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (failed) return std::unexpected(std::move(*failed));
    return {};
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
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      std::string name(kKinds[i]);
      // Contentless: the entries live in the memory; the index keeps only what search needs.
      std::string create = "CREATE VIRTUAL TABLE " + name + " USING fts5(text, content='', " +
                           "tokenize=\"" + kTokenizeOption + "\")";
      if (auto ok = d->exec(create.c_str()); !ok) return std::unexpected(ok.error());
      Table& t = d->tables[i];
      if (auto ok = d->prepare("INSERT INTO " + name + "(rowid, text) VALUES(?1, ?2)", &t.insert);
          !ok) {
        return std::unexpected(ok.error());
      }
      // A contentless table forgets a document by being told its exact indexed text again.
      if (auto ok = d->prepare(
              "INSERT INTO " + name + "(" + name + ", rowid, text) VALUES('delete', ?1, ?2)",
              &t.erase);
          !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = d->prepare("SELECT rowid FROM " + name + " WHERE " + name +
                                   " MATCH ?1 ORDER BY rank, rowid LIMIT ?2",
                               &t.search_ranked);
          !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok =
              d->prepare("SELECT rowid FROM " + name + " WHERE " + name + " MATCH ?1 LIMIT ?2",
                         &t.search_plain);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = d->prepare("BEGIN", &d->begin); !ok) return std::unexpected(ok.error());
    if (auto ok = d->prepare("COMMIT", &d->commit); !ok) return std::unexpected(ok.error());
    return d;
  }

  Result<std::vector<std::string>> analyze(std::string_view text) const {
    struct Collect {
      std::vector<std::string> terms;
    } collect;
    auto on_token = [](void* ctx, int, const char* token, int size, int, int) -> int {
      std::string_view term(token, static_cast<std::size_t>(size));
      if (!stopWords().contains(term)) static_cast<Collect*>(ctx)->terms.emplace_back(term);
      return SQLITE_OK;
    };
    int rc = tokenizer.xTokenize(tok, &collect, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                 static_cast<int>(text.size()), on_token);
    if (rc != SQLITE_OK)
      return core::fail("analyse memory text: " + std::string(sqlite3_errstr(rc)));
    return std::move(collect.terms);
  }

  Result<std::string> document(const KernelMemoryEntry& entry) const {
    auto terms = analyze(searchableMemoryText(entry));
    if (!terms) return std::unexpected(terms.error());
    std::string out;
    for (const auto& term : *terms) {
      if (!out.empty()) out += ' ';
      out += term;
    }
    return out;
  }

  Result<void> write(sqlite3_stmt* stmt, const KernelMemoryEntry& entry, std::string_view context) {
    auto doc = document(entry);
    if (!doc) return std::unexpected(doc.error());
    sqlite3_bind_int64(stmt, 1, entry.ID);
    sqlite3_bind_text(stmt, 2, doc->data(), static_cast<int>(doc->size()), SQLITE_STATIC);
    return step(stmt, context);
  }

  Result<void> add(const KernelMemoryEntry& entry) {
    int k = kindTable(entry.Kind);
    if (k < 0) return {};
    Table& t = tables[static_cast<std::size_t>(k)];
    auto it = t.docs.find(entry.ID);
    if (it != t.docs.end()) {
      if (auto ok = write(t.erase, *it->second, "remove memory document"); !ok) return ok;
      t.docs.erase(it);
    }
    if (auto ok = write(t.insert, entry, "add memory document"); !ok) return ok;
    t.docs.emplace(entry.ID, &entry);
    return {};
  }

  bool holds(const KernelMemoryEntry& entry) const {
    int k = kindTable(entry.Kind);
    if (k < 0) return false;
    const Table& t = tables[static_cast<std::size_t>(k)];
    auto it = t.docs.find(entry.ID);
    return it != t.docs.end() && it->second == &entry;
  }

  Result<void> remove(const KernelMemoryEntry& entry) {
    if (!holds(entry)) return {};
    Table& t = tables[static_cast<std::size_t>(kindTable(entry.Kind))];
    if (auto ok = write(t.erase, entry, "remove memory document"); !ok) return ok;
    t.docs.erase(entry.ID);
    return {};
  }
};

MemoryIndex::MemoryIndex() : closed_reason_("memory index is not built") {}
MemoryIndex::~MemoryIndex() = default;
MemoryIndex::MemoryIndex(MemoryIndex&&) noexcept = default;
MemoryIndex& MemoryIndex::operator=(MemoryIndex&&) noexcept = default;

bool MemoryIndex::isOpen() const { return db_ != nullptr; }

void MemoryIndex::close(std::string reason) {
  db_.reset();
  closed_reason_ = std::move(reason);
}

Result<void> MemoryIndex::rebuild(std::span<const KernelMemoryEntry* const> entries) {
  close("memory index is being rebuilt");
  auto db = Db::open();
  if (!db) {
    closed_reason_ = db.error().message();
    return std::unexpected(db.error());
  }
  auto fill = [&]() -> Result<void> {
    if (auto ok = (*db)->step((*db)->begin, "memory index"); !ok) return ok;
    for (const KernelMemoryEntry* entry : entries) {
      if (auto ok = (*db)->add(*entry); !ok) return ok;
    }
    return (*db)->step((*db)->commit, "memory index");
  };
  if (auto ok = fill(); !ok) {
    closed_reason_ = ok.error().message();
    return ok;
  }
  db_ = std::move(*db);
  return {};
}

Result<void> MemoryIndex::begin() {
  if (!db_) return core::fail(closed_reason_);
  return db_->step(db_->begin, "memory index");
}

Result<void> MemoryIndex::commit() {
  if (!db_) return core::fail(closed_reason_);
  return db_->step(db_->commit, "memory index");
}

Result<void> MemoryIndex::add(const KernelMemoryEntry& entry) {
  if (!db_) return core::fail(closed_reason_);
  return db_->add(entry);
}

bool MemoryIndex::holds(const KernelMemoryEntry& entry) const {
  return db_ != nullptr && db_->holds(entry);
}

Result<void> MemoryIndex::remove(const KernelMemoryEntry& entry) {
  if (!db_) return core::fail(closed_reason_);
  return db_->remove(entry);
}

Result<std::vector<std::string>> MemoryIndex::analyze(std::string_view text) const {
  if (!db_) return core::fail(closed_reason_);
  return db_->analyze(text);
}

Result<std::vector<const KernelMemoryEntry*>> MemoryIndex::search(std::string_view query,
                                                                  std::string_view kind,
                                                                  std::size_t limit,
                                                                  Order order) const {
  if (!db_) return core::fail(closed_reason_);
  std::vector<const KernelMemoryEntry*> hits;
  int k = kindTable(kind);
  if (k < 0 || limit == 0) return hits;
  auto terms = db_->analyze(query);
  if (!terms) return std::unexpected(terms.error());
  // Every term is a quoted string, so words such as NEAR, AND or "col:" stay plain words.
  std::string expr;
  std::unordered_set<std::string_view> seen;
  for (const auto& term : *terms) {
    if (!seen.insert(term).second) continue;
    if (!expr.empty()) expr += " OR ";
    expr += quoteTerm(term);
  }
  if (expr.empty()) return hits;

  Db::Table& t = db_->tables[static_cast<std::size_t>(k)];
  sqlite3_stmt* stmt = order == Order::kRelevance ? t.search_ranked : t.search_plain;
  sqlite3_bind_text(stmt, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT64_MAX)));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto it = t.docs.find(sqlite3_column_int64(stmt, 0));
    if (it != t.docs.end()) hits.push_back(it->second);
  }
  std::optional<core::Error> failed;
  if (rc != SQLITE_DONE) failed = db_->error("search memory index");
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (failed) return std::unexpected(std::move(*failed));
  return hits;
}

}  // namespace vexa::runtime::internal
