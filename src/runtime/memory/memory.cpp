#include "runtime/memory/memory.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/field_table.h"
#include "core/text.h"
#include "runtime/memory/internal/memory_index.h"

namespace vexa::runtime {

using core::OJson;
using core::Result;

namespace {

constexpr std::string_view kTruncatedSuffix = "...[truncated]";
constexpr std::size_t kMaxSearchHits = 5000;

// A text that orders creation times chronologically. Times are written with trailing zeros
// of the fraction dropped, so as plain text "05Z" would sort after "05.5Z" and "05.1Z" after
// "05.12Z"; the key pads the fraction to nine digits. Text of another shape is its own key.
// The key is built in place: sorting a page of hits allocates nothing per hit.
class CreatedAtKey {
 public:
  explicit CreatedAtKey(std::string_view t) : view_(t) {
    constexpr std::size_t kSeconds = 19;  // "2006-01-02T15:04:05"
    if (t.size() < kSeconds + 1 || t.back() != 'Z' || t[10] != 'T') return;
    std::string_view frac = t.substr(kSeconds, t.size() - kSeconds - 1);
    if (!frac.empty()) {
      if (frac[0] != '.' || frac.size() > 10) return;
      frac.remove_prefix(1);
      for (char c : frac) {
        if (c < '0' || c > '9') return;
      }
    }
    char* out = std::copy_n(t.data(), kSeconds, buf_.data());
    *out++ = '.';
    out = std::copy(frac.begin(), frac.end(), out);
    out = std::fill_n(out, 9 - frac.size(), '0');
    *out = 'Z';
    view_ = std::string_view(buf_.data(), buf_.size());
  }
  CreatedAtKey(const CreatedAtKey& other) : buf_(other.buf_), view_(other.view_) {
    if (other.view_.data() == other.buf_.data()) view_ = std::string_view(buf_.data(), buf_.size());
  }
  CreatedAtKey& operator=(const CreatedAtKey& other) {
    buf_ = other.buf_;
    view_ = other.view_.data() == other.buf_.data() ? std::string_view(buf_.data(), buf_.size())
                                                    : other.view_;
    return *this;
  }
  [[nodiscard]] std::string_view view() const { return view_; }
  friend bool operator==(const CreatedAtKey& a, const CreatedAtKey& b) {
    return a.view_ == b.view_;
  }
  friend bool operator>(const CreatedAtKey& a, const CreatedAtKey& b) { return a.view_ > b.view_; }

 private:
  std::array<char, 30> buf_{};
  std::string_view view_;  // buf_, or the text itself
};

// The time of t as two numbers that order as its key does, when t has the usual shape
// "2006-01-02T15:04:05[.fraction]Z" with digits where digits go.
std::optional<std::pair<std::uint64_t, std::uint32_t>> numericCreatedAt(std::string_view t) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < kShape.size() + 1 || t.back() != 'Z') return std::nullopt;
  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    char c = t[i];
    if (kShape[i] != 'd') {
      if (c != kShape[i]) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::string_view frac = t.substr(kShape.size(), t.size() - kShape.size() - 1);
  std::uint32_t nanos = 0;
  if (!frac.empty()) {
    if (frac[0] != '.' || frac.size() > 10) return std::nullopt;
    frac.remove_prefix(1);
    for (std::size_t i = 0; i < 9; ++i) {
      char c = i < frac.size() ? frac[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return std::pair{seconds, nanos};
}

// Sorts the first count entries newest first by creation time, keeping the given order among
// equal times; the rest follow in no particular order. Returns whether two entries among the
// first count + 1 share a time, that is whether the given order showed in what was sorted.
bool sortNewestFirst(std::vector<const KernelMemoryEntry*>& entries, std::size_t count) {
  const std::size_t sorted = std::min(entries.size(), count + 1);
  auto order = [&](auto& keyed, auto same) {
    auto newer = [&](const auto& a, const auto& b) {
      if (!same(a.key, b.key)) return a.key > b.key;
      return a.at < b.at;
    };
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(sorted),
                      keyed.end(), newer);
    bool ties = false;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      entries[i] = keyed[i].entry;
      if (i > 0 && i < sorted && same(keyed[i].key, keyed[i - 1].key)) ties = true;
    }
    return ties;
  };
  // Usually every time has the usual shape, and numbers compare them.
  struct Numeric {
    std::pair<std::uint64_t, std::uint32_t> key;
    std::size_t at;
    const KernelMemoryEntry* entry;
  };
  std::vector<Numeric> numeric;
  numeric.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto key = numericCreatedAt(entries[i]->CreatedAt);
    if (!key) break;
    numeric.push_back({*key, i, entries[i]});
  }
  if (numeric.size() == entries.size()) {
    return order(numeric, [](const auto& a, const auto& b) { return a == b; });
  }
  struct Text {
    CreatedAtKey key;
    std::size_t at;
    const KernelMemoryEntry* entry;
  };
  std::vector<Text> text;
  text.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text.push_back({CreatedAtKey(entries[i]->CreatedAt), i, entries[i]});
  }
  return order(text, [](const CreatedAtKey& a, const CreatedAtKey& b) { return a == b; });
}

// The text form of error details inside an excerpt: a text as it is, anything else as
// compact JSON.
std::string detailsText(const JsonValue& details) {
  if (details->is_string()) return details->get<std::string>();
  return details.text();
}

OJson writeResult(std::string_view id_key, std::int64_t id,
                  std::optional<std::int64_t> tool_call_id,
                  const std::vector<std::string>& truncated_fields) {
  // Members in ascending key order.
  OJson out = OJson::object();
  out["accepted"] = true;
  out[std::string(id_key)] = id;
  if (tool_call_id) out["tool_call_id"] = *tool_call_id;
  out["truncated"] = !truncated_fields.empty();
  if (!truncated_fields.empty()) {
    out["truncated_fields"] = truncated_fields;
    out["warnings"] = OJson::array({"truncated fields: " + core::join(truncated_fields, ", ")});
  }
  return out;
}

KernelError unavailable() {
  return KernelError{.Code = "memory_unavailable", .Message = "kernel memory is unavailable"};
}

}  // namespace

KernelMemoryConfig DefaultKernelMemoryConfig() {
  KernelMemoryConfig d;
  return KernelMemoryConfig{
      .MaxNotes = envInt("VT_KERNEL_MEMORY_MAX_NOTES", d.MaxNotes),
      .MaxToolCalls = envInt("VT_KERNEL_MEMORY_MAX_TOOL_CALLS", d.MaxToolCalls),
      .MaxAnnotations = envInt("VT_KERNEL_MEMORY_MAX_ANNOTATIONS", d.MaxAnnotations),
      .TextBytes = envInt("VT_KERNEL_MEMORY_TEXT_BYTES", d.TextBytes),
      .ParamsBytes = envInt("VT_KERNEL_MEMORY_PARAMS_BYTES", d.ParamsBytes),
      .ResultBytes = envInt("VT_KERNEL_MEMORY_RESULT_BYTES", d.ResultBytes),
      .SearchLimit = envInt("VT_KERNEL_MEMORY_SEARCH_LIMIT", d.SearchLimit),
      .SearchLimitMax = envInt("VT_KERNEL_MEMORY_SEARCH_LIMIT_MAX", d.SearchLimitMax),
      .PromptRecentNotes = envInt("VT_KERNEL_PROMPT_RECENT_NOTES", d.PromptRecentNotes),
      .PromptMaxBytes = envInt("VT_KERNEL_PROMPT_MEMORY_BYTES", d.PromptMaxBytes),
  };
}

std::string formatKernelMemoryTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string kernelMemoryTime() { return formatKernelMemoryTime(std::chrono::system_clock::now()); }

TruncatedText truncateMemoryText(std::string_view text, std::int64_t max_bytes) {
  std::string_view t = core::trimView(text);
  if (max_bytes <= 0 || t.size() <= static_cast<std::size_t>(max_bytes)) {
    return {std::string(t), false};
  }
  std::string out(core::trimView(t.substr(0, static_cast<std::size_t>(max_bytes))));
  out += kTruncatedSuffix;
  return {std::move(out), true};
}

bool isMemoryMethod(std::string_view method) {
  return method == "add_note" || method == "annotate_tool_call" || method == "search_memory";
}

struct KernelMemory::Impl {
  using Entries = std::deque<KernelMemoryEntry>;  // stable addresses for the index

  KernelMemoryConfig config;
  MemoryClock clock;
  std::int64_t next_id = 0;
  Entries notes;
  Entries tool_calls;
  Entries annotations;
  internal::MemoryIndex index;
  // Entries appended but not yet given to the index, in order. Indexing waits for the first
  // search that needs it: most recorded calls are never searched, and a call's answer never
  // waits for it. Every entry here still exists (see append).
  std::vector<const KernelMemoryEntry*> unindexed;

  std::string now() const { return formatKernelMemoryTime(clock()); }

  // Notes, then tool-call records, then annotations, each oldest first: the order in which a
  // rebuild indexes them.
  std::vector<const KernelMemoryEntry*> allEntries() const {
    std::vector<const KernelMemoryEntry*> out;
    out.reserve(notes.size() + tool_calls.size() + annotations.size());
    for (const Entries* list : {&notes, &tool_calls, &annotations}) {
      for (const auto& e : *list) out.push_back(&e);
    }
    return out;
  }

  // The entry a rebuild would index for kind and id: the last one in rebuild order.
  const KernelMemoryEntry* indexedEntryFor(std::string_view kind, std::int64_t id) const {
    const KernelMemoryEntry* found = nullptr;
    for (const Entries* list : {&notes, &tool_calls, &annotations}) {
      for (const auto& e : *list) {
        if (e.ID == id && e.Kind == kind) found = &e;
      }
    }
    return found;
  }

  Result<void> rebuildIndex() {
    unindexed.clear();
    auto entries = allEntries();
    return index.rebuild(entries);
  }

  // Gives the index every entry it has not had yet; the index a search then reads equals a
  // rebuild over the lists. A failure closes it (a later append rebuilds it).
  void catchUpIndex() {
    if (unindexed.empty()) return;
    if (index.isOpen()) {
      for (const KernelMemoryEntry* e : unindexed) {
        if (auto ok = index.add(*e); !ok) {
          index.close(ok.error().message());
          break;
        }
      }
    }
    unindexed.clear();
  }

  // Appends entry, drops the oldest entries beyond limit (0 or less: none) and brings the
  // index up to date: the new document goes in, the dropped ones go out. The result is the
  // index a rebuild over the new state would give. An index that failed earlier is rebuilt.
  Result<void> append(Entries& list, KernelMemoryEntry entry, std::int64_t limit) {
    list.push_back(std::move(entry));
    const KernelMemoryEntry& added = list.back();
    std::size_t drop = 0;
    if (limit > 0 && list.size() > static_cast<std::size_t>(limit)) {
      drop = list.size() - static_cast<std::size_t>(limit);
    }
    if (!index.isOpen()) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
      return rebuildIndex();
    }
    unindexed.push_back(&added);
    // A dropped entry still waiting, the only one of its kind and id anywhere, simply leaves
    // the queue: indexing it only to remove it would leave the same index. Any other meeting
    // of a dropped entry with a waiting one of the same kind and id settles the queue first,
    // so the drop and the adds happen in their order.
    for (std::size_t i = 0; i < drop; ++i) {
      const KernelMemoryEntry& old = list[i];
      auto same = [&](const KernelMemoryEntry* e) {
        return e->ID == old.ID && e->Kind == old.Kind;
      };
      auto first = std::ranges::find_if(unindexed, same);
      if (first == unindexed.end()) continue;
      if (*first == &old && std::find_if(first + 1, unindexed.end(), same) == unindexed.end() &&
          !index.hasDocument(old.Kind, old.ID)) {
        unindexed.erase(first);
        continue;
      }
      catchUpIndex();
      break;
    }
    if (!index.isOpen()) {  // a catch-up failed
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
      return rebuildIndex();
    }
    Result<void> ok;
    // Documents of dropped entries leave the index while the entries still exist; an id that
    // another entry of the same kind still carries (only in hand-edited states) is then
    // indexed again for that entry.
    std::vector<std::pair<std::string, std::int64_t>> orphaned;
    for (std::size_t i = 0; i < drop && ok; ++i) {
      const KernelMemoryEntry& old = list[i];
      if (index.holds(old)) {
        orphaned.emplace_back(old.Kind, old.ID);
        ok = index.remove(old);
      }
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
    for (const auto& [kind, id] : orphaned) {
      if (!ok) break;
      if (const KernelMemoryEntry* e = indexedEntryFor(kind, id)) ok = index.add(*e);
    }
    if (!ok) index.close(ok.error().message());
    return ok;
  }
};

KernelMemory::KernelMemory() = default;
KernelMemory::~KernelMemory() = default;
KernelMemory::KernelMemory(KernelMemory&&) noexcept = default;
KernelMemory& KernelMemory::operator=(KernelMemory&&) noexcept = default;
KernelMemory::KernelMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<KernelMemory> NewKernelMemory(const KernelMemoryState& state) {
  return NewKernelMemory(state, DefaultKernelMemoryConfig());
}

Result<KernelMemory> NewKernelMemory(const KernelMemoryState& state,
                                     const KernelMemoryConfig& config, MemoryClock clock) {
  auto impl = std::make_unique<KernelMemory::Impl>();
  impl->config = config;
  impl->clock =
      clock ? std::move(clock) : MemoryClock([] { return std::chrono::system_clock::now(); });
  impl->notes.assign(state.Notes.begin(), state.Notes.end());
  impl->tool_calls.assign(state.ToolCalls.begin(), state.ToolCalls.end());
  impl->annotations.assign(state.Annotations.begin(), state.Annotations.end());
  impl->next_id = state.NextID;
  for (const auto* e : impl->allEntries()) {
    if (e->ID < std::numeric_limits<std::int64_t>::max()) {
      impl->next_id = std::max(impl->next_id, e->ID + 1);
    }
  }
  if (auto ok = impl->rebuildIndex(); !ok) return std::unexpected(ok.error());
  return KernelMemory(std::move(impl));
}

std::string KernelMemoryPromptSection(const KernelMemoryState& state) {
  auto memory = NewKernelMemory(state);
  if (!memory) return "";
  return memory->PromptSection();
}

KernelMemoryState KernelMemory::State() const {
  KernelMemoryState out;
  if (!impl_) return out;
  out.NextID = impl_->next_id;
  out.Notes.assign(impl_->notes.begin(), impl_->notes.end());
  out.ToolCalls.assign(impl_->tool_calls.begin(), impl_->tool_calls.end());
  out.Annotations.assign(impl_->annotations.begin(), impl_->annotations.end());
  return out;
}

const KernelMemoryConfig& KernelMemory::Config() const {
  static const KernelMemoryConfig kDefaults;
  return impl_ ? impl_->config : kDefaults;
}

OJson KernelMemory::Counts() const {
  OJson out = OJson::object();
  out["annotations"] = impl_ ? impl_->annotations.size() : 0;
  out["notes"] = impl_ ? impl_->notes.size() : 0;
  out["tool_calls"] = impl_ ? impl_->tool_calls.size() : 0;
  return out;
}

HandlerResult KernelMemory::AddNote(std::string_view text) {
  if (!impl_) return std::unexpected(unavailable());
  auto cut = truncateMemoryText(text, impl_->config.TextBytes);
  KernelMemoryEntry note{.ID = impl_->next_id++,
                         .Kind = "note",
                         .CreatedAt = impl_->now(),
                         .Text = std::move(cut.text)};
  if (cut.cut) note.TruncatedFields = {"text"};
  std::int64_t id = note.ID;
  std::vector<std::string> fields = note.TruncatedFields;
  if (auto ok = impl_->append(impl_->notes, std::move(note), impl_->config.MaxNotes); !ok) {
    return kernelFail("memory_index_failed", "failed to update memory index",
                      OJson(ok.error().message()));
  }
  return writeResult("note_id", id, std::nullopt, fields);
}

HandlerResult KernelMemory::AnnotateToolCall(std::string_view note, std::int64_t tool_call_id) {
  if (!impl_) return std::unexpected(unavailable());
  const auto& calls = impl_->tool_calls;
  const KernelMemoryEntry* target = nullptr;
  if (tool_call_id > 0) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->ID == tool_call_id) {
        target = &*it;
        break;
      }
    }
  } else if (tool_call_id > std::numeric_limits<std::int64_t>::min() &&
             static_cast<std::uint64_t>(-tool_call_id) < calls.size()) {
    // 0 is the newest record, -1 the one before it.
    target = &calls[calls.size() - 1 - static_cast<std::size_t>(-tool_call_id)];
  }
  if (target == nullptr) {
    return kernelFail("tool_call_not_found",
                      "no matching non-memory tool call is available to annotate");
  }
  std::int64_t target_id = target->ID;
  auto cut = truncateMemoryText(note, impl_->config.TextBytes);
  KernelMemoryEntry annotation{.ID = impl_->next_id++,
                               .Kind = "annotation",
                               .CreatedAt = impl_->now(),
                               .Text = std::move(cut.text),
                               .ToolCallID = target_id};
  if (cut.cut) annotation.TruncatedFields = {"text"};
  std::int64_t id = annotation.ID;
  std::vector<std::string> fields = annotation.TruncatedFields;
  if (auto ok =
          impl_->append(impl_->annotations, std::move(annotation), impl_->config.MaxAnnotations);
      !ok) {
    return kernelFail("memory_index_failed", "failed to update memory index",
                      OJson(ok.error().message()));
  }
  return writeResult("annotation_id", id, target_id, fields);
}

void KernelMemory::RecordToolCall(std::string_view method, const JsonValue& raw_params,
                                  const Response& response) {
  if (!impl_) return;
  std::string name = core::trim(method);
  if (isMemoryMethod(name)) return;
  const KernelMemoryConfig& cfg = impl_->config;

  KernelMemoryEntry call{.Kind = "tool_call"};
  auto params = truncateMemoryText(raw_params.text(), cfg.ParamsBytes);
  call.ParamsExcerpt = std::move(params.text);
  if (params.cut) call.TruncatedFields.emplace_back("params");
  call.ID = impl_->next_id++;
  call.CreatedAt = impl_->now();
  call.Method = std::move(name);
  call.OK = response.OK;

  if (response.Error) {
    auto excerpt = truncateMemoryText(response.Error->Message, cfg.ResultBytes);
    bool cut = excerpt.cut;
    if (!response.Error->Details.isNull()) {
      std::string details = detailsText(response.Error->Details);
      if (!core::trimView(details).empty()) {
        excerpt = truncateMemoryText(excerpt.text + "\n" + details, cfg.ResultBytes);
        cut = cut || excerpt.cut;
      }
    }
    call.ErrorExcerpt = std::move(excerpt.text);
    // An excerpt that fills the cap is marked even when it fit exactly; without a cap
    // nothing is cut and nothing is marked.
    if (cut || (cfg.ResultBytes > 0 &&
                call.ErrorExcerpt.size() >= static_cast<std::size_t>(cfg.ResultBytes))) {
      call.TruncatedFields.emplace_back("error");
    }
  } else {
    // The text the result already carries is cut where it stands, not copied first.
    std::string encoded;
    std::string_view result = "null";
    if (const std::string* text = response.Result.encodedText()) {
      result = *text;
    } else if (response.Result.has_value()) {
      encoded = response.Result.text();
      result = encoded;
    }
    auto excerpt = truncateMemoryText(result, cfg.ResultBytes);
    call.ResultExcerpt = std::move(excerpt.text);
    if (excerpt.cut) call.TruncatedFields.emplace_back("result");
  }
  // The call is recorded even when the index cannot follow; a later change rebuilds it.
  (void)impl_->append(impl_->tool_calls, std::move(call), cfg.MaxToolCalls);
}

HandlerResult KernelMemory::Search(std::string_view query, std::string_view kind,
                                   std::int64_t limit, std::int64_t offset) const {
  if (!impl_) return std::unexpected(unavailable());
  std::string q = core::trim(query);
  if (q.empty()) return kernelFail("invalid_query", "query is required");
  std::string k = core::trim(kind);
  if (k.empty()) k = "note";
  if (k != "note" && k != "annotation" && k != "tool_call") {
    return kernelFail("invalid_kind", "kind must be note, annotation, or tool_call");
  }
  const KernelMemoryConfig& cfg = impl_->config;
  std::int64_t page = limit < 1 ? cfg.SearchLimit : limit;
  if (page < 1) page = 10;
  if (cfg.SearchLimitMax >= 1) page = std::min(page, cfg.SearchLimitMax);

  // The page is the relevance-ranked hits (at most kMaxSearchHits) sorted newest first, the
  // ranking surviving only among equal times. When the hits fit and no two share a time,
  // the ranking cannot show, so it is computed only when needed: scoring every hit costs
  // more than the rest of a search.
  // Only the hits up to the end of the page are put in order; ties among them, or at the
  // page's edge, are what would let the ranking show.
  offset = std::max<std::int64_t>(offset, 0);
  const auto shown = static_cast<std::size_t>(
      std::min<std::int64_t>(offset, static_cast<std::int64_t>(kMaxSearchHits)) + page);
  using Order = internal::MemoryIndex::Order;
  impl_->catchUpIndex();
  auto hits = impl_->index.search(q, k, kMaxSearchHits + 1, Order::kAny);
  if (hits) {
    bool ties = sortNewestFirst(*hits, shown);
    if (ties || hits->size() > kMaxSearchHits) {
      hits = impl_->index.search(q, k, kMaxSearchHits, Order::kRelevance);
      if (hits) sortNewestFirst(*hits, shown);
    }
  }
  if (!hits) {
    return kernelFail("memory_search_failed", "memory search failed",
                      OJson(hits.error().message()));
  }

  auto total = static_cast<std::int64_t>(hits->size());
  std::int64_t end = offset > total - page ? total : std::min(total, offset + page);
  std::int64_t begin = std::min(total, offset);
  bool has_more = end < total;

  OJson items = OJson::array();
  for (std::int64_t i = begin; i < end; ++i) {
    items.push_back(toJson(*(*hits)[static_cast<std::size_t>(i)]));
  }
  // Members in ascending key order.
  OJson out = OJson::object();
  out["has_more"] = has_more;
  out["items"] = std::move(items);
  out["kind"] = k;
  if (has_more) {
    out["message"] =
        "More memory matches exist. Refine the query or call search_memory again with "
        "next_offset.";
  }
  out["next_offset"] = end;
  out["query"] = q;
  out["total_matches"] = total;
  return out;
}

std::string KernelMemory::PromptSection() const {
  if (!impl_) return "";
  const KernelMemoryConfig& cfg = impl_->config;
  std::string out = "Kernel memory:\n";
  out += "- notes: " + std::to_string(impl_->notes.size()) + "\n";
  out += "- tool calls: " + std::to_string(impl_->tool_calls.size()) + "\n";
  out += "- annotations: " + std::to_string(impl_->annotations.size()) + "\n";
  out +=
      "- memory tool calls are not recorded in tool-call history to avoid circular memory "
      "traces\n";
  out +=
      "- context-window strategy: actively use memory. Add notes for durable findings, "
      "annotate important non-memory tool calls, and search memory before rereading or "
      "rediscovering prior work.\n";
  out += "- recent notes:\n";

  std::vector<const KernelMemoryEntry*> notes;
  notes.reserve(impl_->notes.size());
  for (const auto& n : impl_->notes) notes.push_back(&n);
  (void)sortNewestFirst(notes, notes.size());
  auto listed = static_cast<std::size_t>(std::max<std::int64_t>(cfg.PromptRecentNotes, 0));
  listed = std::min(listed, notes.size());
  for (std::size_t i = 0; i < listed; ++i) {
    out += "  - note #" + std::to_string(notes[i]->ID) + ": " + core::trim(notes[i]->Text) + "\n";
  }
  if (listed == 0) out += "  - (none)\n";

  std::string text = core::trim(out);
  if (cfg.PromptMaxBytes > 0 && text.size() > static_cast<std::size_t>(cfg.PromptMaxBytes)) {
    text =
        core::trim(std::string_view(text).substr(0, static_cast<std::size_t>(cfg.PromptMaxBytes)));
    text += kTruncatedSuffix;
  }
  return text;
}

namespace {

using core::Presence;

// Empty texts, false and 0 are left out: each kind of entry writes only its own members.
constexpr auto kKernelMemoryEntryFields =
    core::fieldTable<KernelMemoryEntry>("KernelMemoryEntry")
        .field("id", &KernelMemoryEntry::ID)
        .field("kind", &KernelMemoryEntry::Kind)
        .field("created_at", &KernelMemoryEntry::CreatedAt)
        .field("text", &KernelMemoryEntry::Text, Presence::kOmitEmpty)
        .field("method", &KernelMemoryEntry::Method, Presence::kOmitEmpty)
        .field("params_excerpt", &KernelMemoryEntry::ParamsExcerpt, Presence::kOmitEmpty)
        .field("result_excerpt", &KernelMemoryEntry::ResultExcerpt, Presence::kOmitEmpty)
        .field("error_excerpt", &KernelMemoryEntry::ErrorExcerpt, Presence::kOmitEmpty)
        .field("ok", &KernelMemoryEntry::OK, Presence::kOmitEmpty)
        .field("tool_call_id", &KernelMemoryEntry::ToolCallID, Presence::kOmitEmpty)
        .field("truncated_fields", &KernelMemoryEntry::TruncatedFields, Presence::kOmitEmpty);

constexpr auto kEntryList =
    core::nested([](const OJson& value) { return kKernelMemoryEntryFields.decodeList(value); });

constexpr auto kKernelMemoryStateFields =
    core::fieldTable<KernelMemoryState>("KernelMemoryState")
        .field("next_id", &KernelMemoryState::NextID)
        .field("notes", &KernelMemoryState::Notes, Presence::kOmitEmpty, kEntryList)
        .field("tool_calls", &KernelMemoryState::ToolCalls, Presence::kOmitEmpty, kEntryList)
        .field("annotations", &KernelMemoryState::Annotations, Presence::kOmitEmpty, kEntryList);

}  // namespace

OJson toJson(const KernelMemoryEntry& entry) { return kKernelMemoryEntryFields.encode(entry); }

OJson toJson(const KernelMemoryState& state) { return kKernelMemoryStateFields.encode(state); }

Result<KernelMemoryEntry> decodeKernelMemoryEntry(const OJson& value) {
  return kKernelMemoryEntryFields.decode(value);
}

Result<KernelMemoryState> decodeKernelMemoryState(const OJson& value) {
  return kKernelMemoryStateFields.decode(value);
}

}  // namespace vexa::runtime
