// The full-text index behind kernel memory search: an inverted index in memory, one per entry
// kind, each document keyed by the entry id, ranked by Okapi BM25 (k1 1.2, b 0.75). Text
// analysis: words are runs of letters, digits, combining marks and underscores ("tool_call" is
// one term), lower-cased, with common English stop words dropped; ASCII is split here, text
// beyond it by SQLite's unicode61 tokenizer. A query is analysed the same way and any of its
// terms suffices; no query text has any syntax. Every change is applied at once, so the index
// always equals a rebuild over the same entries.
//
// The index points at entries it does not own: an entry must stay at the same address while
// it is indexed (the memory keeps its lists in deques). Among entries of one kind with the
// same id, the one added last is the indexed one, as in a rebuild over the lists in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::runtime {
struct KernelMemoryEntry;
}

namespace vexa::runtime::internal {

class MemoryIndex {
 public:
  MemoryIndex();
  ~MemoryIndex();
  MemoryIndex(MemoryIndex&&) noexcept;
  MemoryIndex& operator=(MemoryIndex&&) noexcept;

  // Discards the current index, then builds a new one holding entries in order. On failure
  // the index stays closed and the error is returned.
  [[nodiscard]] core::Result<void> rebuild(std::span<const KernelMemoryEntry* const> entries);
  [[nodiscard]] bool isOpen() const;
  // Discards the index, remembering why; searches fail until a rebuild succeeds.
  void close(std::string reason);

  // Changes to an open index. After a failed change the caller closes the index.
  // Indexes entry, replacing the document of an entry with the same kind and id. Entries of
  // other kinds than "note", "tool_call" and "annotation" are not searchable and are skipped.
  [[nodiscard]] core::Result<void> add(const KernelMemoryEntry& entry);
  // True when entry (this object, not an equal one) is the indexed document of its id.
  [[nodiscard]] bool holds(const KernelMemoryEntry& entry) const;
  // True when a document of this kind and id is indexed (for whichever entry).
  [[nodiscard]] bool hasDocument(std::string_view kind, std::int64_t id) const;
  // Removes entry's document if entry is the indexed one.
  [[nodiscard]] core::Result<void> remove(const KernelMemoryEntry& entry);

  enum class Order {
    kRelevance,  // most relevant first (BM25), equal scores by id
    kAny,        // no particular order: cheaper, for callers that order the hits themselves
  };
  // Indexed entries of kind holding any analysed term of query, at most limit, in the given
  // order (with kAny, which entries a limit keeps is unspecified too). No terms after
  // analysis: no hits. An error when the index is closed.
  [[nodiscard]] core::Result<std::vector<const KernelMemoryEntry*>> search(
      std::string_view query, std::string_view kind, std::size_t limit,
      Order order = Order::kRelevance) const;

  // The analysed terms of text, in order (the index must be open).
  [[nodiscard]] core::Result<std::vector<std::string>> analyze(std::string_view text) const;
  // The same terms with every character read by the Unicode tokenizer, ASCII included: the
  // reference the ASCII fast path of analyze is checked against.
  [[nodiscard]] core::Result<std::vector<std::string>> analyzeUnicode(std::string_view text) const;

 private:
  struct Db;
  std::unique_ptr<Db> db_;
  std::string closed_reason_;
};

// The document text of an entry: kind, text, method, parameter, result and error excerpts
// joined with line feeds (empty ones included).
[[nodiscard]] std::string searchableMemoryText(const KernelMemoryEntry& entry);

}  // namespace vexa::runtime::internal
