// Kernel memory: the notes an agent writes, the automatic history of its non-memory tool
// calls and the annotations it attaches to them, kept across context resets. All entries are
// searchable by full text (an in-memory index derived from the state, never persisted) and
// summarised into a prompt section. The state is what kernel state files embed as `memory`.
//   auto memory = NewKernelMemory(state);            // limits from the VT_KERNEL_* settings
//   if (!memory) return failWrap("build memory", memory.error());
//   memory->RecordToolCall("read_file", request.Params, response);
//   HandlerResult hits = memory->Search("retry policy", "tool_call", 0, 0);
// A KernelMemory is driven by one thread at a time. A default-constructed (or moved-from)
// KernelMemory is absent: it stores nothing and its methods answer "memory_unavailable".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "runtime/kernel/kernel_protocol.h"

namespace vexa::runtime {

// One note, tool-call record or annotation. Ids are unique across the three lists of one
// memory. Empty texts, false and 0 mark members that the JSON form leaves out.
struct KernelMemoryEntry {
  std::int64_t ID = 0;
  std::string Kind;       // "note", "tool_call" or "annotation"
  std::string CreatedAt;  // kernelMemoryTime text
  std::string Text;       // note or annotation text
  std::string Method;     // tool call: the trimmed method name
  std::string ParamsExcerpt;
  std::string ResultExcerpt;
  std::string ErrorExcerpt;
  bool OK = false;                           // tool call: the call succeeded
  std::int64_t ToolCallID = 0;               // annotation: the annotated record's id
  std::vector<std::string> TruncatedFields;  // of "text", "params", "result", "error"

  friend bool operator==(const KernelMemoryEntry&, const KernelMemoryEntry&) = default;
};

// The persisted form of a memory; each list oldest first.
struct KernelMemoryState {
  std::int64_t NextID = 0;
  std::vector<KernelMemoryEntry> Notes;
  std::vector<KernelMemoryEntry> ToolCalls;
  std::vector<KernelMemoryEntry> Annotations;

  friend bool operator==(const KernelMemoryState&, const KernelMemoryState&) = default;
};

// Limits of one memory. For the list limits and byte caps, 0 or less means none.
struct KernelMemoryConfig {
  std::int64_t MaxNotes = 500;          // VT_KERNEL_MEMORY_MAX_NOTES
  std::int64_t MaxToolCalls = 1000;     // VT_KERNEL_MEMORY_MAX_TOOL_CALLS
  std::int64_t MaxAnnotations = 500;    // VT_KERNEL_MEMORY_MAX_ANNOTATIONS
  std::int64_t TextBytes = 4096;        // VT_KERNEL_MEMORY_TEXT_BYTES
  std::int64_t ParamsBytes = 4096;      // VT_KERNEL_MEMORY_PARAMS_BYTES
  std::int64_t ResultBytes = 8192;      // VT_KERNEL_MEMORY_RESULT_BYTES
  std::int64_t SearchLimit = 10;        // VT_KERNEL_MEMORY_SEARCH_LIMIT; below 1: 10
  std::int64_t SearchLimitMax = 50;     // VT_KERNEL_MEMORY_SEARCH_LIMIT_MAX
  std::int64_t PromptRecentNotes = 10;  // VT_KERNEL_PROMPT_RECENT_NOTES; below 0: 0
  std::int64_t PromptMaxBytes = 8192;   // VT_KERNEL_PROMPT_MEMORY_BYTES
};

// The limits from the environment (envInt with the defaults above), read at each call.
[[nodiscard]] KernelMemoryConfig DefaultKernelMemoryConfig();

// The source of creation times; tests inject a fixed or stepping clock.
using MemoryClock = std::function<std::chrono::system_clock::time_point()>;

// The current UTC time as RFC 3339 text with up to nine fraction digits, trailing zeros
// (and an all-zero fraction) dropped, zone "Z": "2024-05-06T07:08:09.12Z".
[[nodiscard]] std::string kernelMemoryTime();
[[nodiscard]] std::string formatKernelMemoryTime(std::chrono::system_clock::time_point t);

// Text with surrounding white space removed, cut to max_bytes when longer (0 or less: no
// cap): the first max_bytes bytes, trimmed, plus "...[truncated]". cut tells whether it was.
struct TruncatedText {
  std::string text;
  bool cut = false;
};
[[nodiscard]] TruncatedText truncateMemoryText(std::string_view text, std::int64_t max_bytes);

// Method names whose calls never enter the tool-call history.
[[nodiscard]] bool isMemoryMethod(std::string_view method);

class KernelMemory {
 public:
  KernelMemory();  // absent
  ~KernelMemory();
  KernelMemory(KernelMemory&&) noexcept;
  KernelMemory& operator=(KernelMemory&&) noexcept;

  [[nodiscard]] bool available() const { return impl_ != nullptr; }

  // A copy of the state (an empty state when absent).
  [[nodiscard]] KernelMemoryState State() const;
  [[nodiscard]] const KernelMemoryConfig& Config() const;
  // {"annotations":n,"notes":n,"tool_calls":n}: the list lengths (zeros when absent).
  [[nodiscard]] core::OJson Counts() const;

  // Stores a note cut to TextBytes. Result: accepted, note_id, truncated and, when cut,
  // truncated_fields and warnings. "memory_index_failed" when the index could not be updated
  // (the note is kept).
  [[nodiscard]] HandlerResult AddNote(std::string_view text);
  // Annotates a tool-call record: tool_call_id above 0 is a record id; 0 or less counts back
  // from the newest record (0 the newest, -1 the one before). "tool_call_not_found" when there
  // is no such record. Result as AddNote with annotation_id and tool_call_id.
  [[nodiscard]] HandlerResult AnnotateToolCall(std::string_view note, std::int64_t tool_call_id);
  // Records one non-memory call with excerpts of its parameters and its result or error.
  // Memory methods are skipped; failures are ignored.
  void RecordToolCall(std::string_view method, const JsonValue& raw_params,
                      const Response& response);
  // Entries of one kind ("" means "note") holding any term of query, newest first, one page:
  // kind, query, total_matches, has_more, next_offset, items and, while more exist, message.
  [[nodiscard]] HandlerResult Search(std::string_view query, std::string_view kind,
                                     std::int64_t limit, std::int64_t offset) const;
  // The "Kernel memory:" summary for prompts: counts, guidance and the most recent notes,
  // capped at PromptMaxBytes. Empty when absent.
  [[nodiscard]] std::string PromptSection() const;

 private:
  struct Impl;
  explicit KernelMemory(std::unique_ptr<Impl> impl);
  friend core::Result<KernelMemory> NewKernelMemory(const KernelMemoryState& state,
                                                    const KernelMemoryConfig& config,
                                                    MemoryClock clock);
  std::unique_ptr<Impl> impl_;
};

// Builds a memory from a copy of state: next_id becomes at least one more than the largest
// stored id, and the search index is built. The only error is an index failure.
[[nodiscard]] core::Result<KernelMemory> NewKernelMemory(const KernelMemoryState& state);
// The same with explicit limits and clock (the system clock when clock is empty).
[[nodiscard]] core::Result<KernelMemory> NewKernelMemory(const KernelMemoryState& state,
                                                         const KernelMemoryConfig& config,
                                                         MemoryClock clock = {});

// PromptSection of a memory built from state; "" when it cannot be built.
[[nodiscard]] std::string KernelMemoryPromptSection(const KernelMemoryState& state);

// JSON forms. Entries keep the member order id, kind, created_at, text, method,
// params_excerpt, result_excerpt, error_excerpt, ok, tool_call_id, truncated_fields and leave
// out empty members; a state writes next_id and the non-empty lists notes, tool_calls,
// annotations. Decoding accepts null for lists and missing members.
[[nodiscard]] core::OJson toJson(const KernelMemoryEntry& entry);
[[nodiscard]] core::OJson toJson(const KernelMemoryState& state);
[[nodiscard]] core::Result<KernelMemoryEntry> decodeKernelMemoryEntry(const core::OJson& value);
[[nodiscard]] core::Result<KernelMemoryState> decodeKernelMemoryState(const core::OJson& value);

}  // namespace vexa::runtime
