// Kernel memory on the hot path of every kernel call: recording one tool call, and one
// search, in a memory filled to its default limits (500 notes, 1000 tool-call records, 500
// annotations), so every record also drops the oldest one from the list and the index.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "runtime/memory/memory.h"

namespace vexa::runtime {
namespace {

using core::OJson;

// Built on the first call and shared afterwards. The 42 fixed words must stay in front and keep
// their number, because sentence() and makeCall() draw common words with rng() % 42.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out = {
        "retry",    "policy", "handler",  "request",   "response",  "timeout",  "worktree",
        "branch",   "commit", "scope",    "budget",    "kernel",    "memory",   "index",
        "config",   "server", "client",   "token",     "session",   "planner",  "coder",
        "reviewer", "parse",  "decode",   "encode",    "socket",    "queue",    "worker",
        "error",    "failed", "success",  "cache",     "buffer",    "stream",   "thread",
        "mutex",    "cancel", "deadline", "read_file", "grep_repo", "list_dir", "tool_call"};
    // The fixed seed gives the same identifiers in every run, independent of the generators the
    // benchmarks pass around. Numbers can repeat among the 2000 draws, so some identifiers may
    // occur twice.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {  // a long tail of identifiers
      std::string w = "ident";
      w += std::to_string(rng() % 100000);
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

// Two draws in three pick from the 42 common words and the third from the whole vocabulary of
// 2042, so text shares many words while still bringing in rare ones.
std::string sentence(std::mt19937& rng, int words) {
  const auto& v = vocabulary();
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    // Common words more often than identifiers.
    out += rng() % 3 == 0 ? v[rng() % v.size()] : v[rng() % 42];
  }
  return out;
}

// Holds everything RecordToolCall needs, so that calls can be built before timing starts.
struct Call {
  std::string method;
  JsonValue params;
  Response response;
};

Call makeCall(std::mt19937& rng) {
  static const char* methods[] = {"read_file", "grep_repo", "list_dir", "file_info",
                                  "replace_lines"};
  Call c;
  c.method = methods[rng() % 5];
  OJson params = OJson::object();
  params["path"] = "src/" + vocabulary()[rng() % 42] + "/" + vocabulary()[rng() % 42] + ".cpp";
  // Starts fall in 0 to 499 and ends in 500 to 999, so a range never runs backwards.
  params["start_line"] = rng() % 500;
  params["end_line"] = 500 + rng() % 500;
  // Copied rather than moved, since the path is read from params again below.
  c.params = params;
  // About one call in ten is a failure with a short error; the others carry 30 lines of 8 words
  // each.
  if (rng() % 10 == 0) {
    c.response.Error = KernelError{.Code = "not_found",
                                   .Message = "file not found",
                                   .Details = OJson("open " + params["path"].get<std::string>() +
                                                    ": no such file or directory")};
  } else {
    OJson result = OJson::object();
    std::string content;
    for (int line = 0; line < 30; ++line) content += sentence(rng, 8) + "\n";
    result["content"] = content;
    result["path"] = params["path"];
    c.response = Response{.OK = true, .Result = result};
  }
  return c;
}

// A memory at its default limits, with the system clock as in production.
KernelMemory fullMemory(std::mt19937& rng) {
  auto memory = NewKernelMemory(KernelMemoryState{}, KernelMemoryConfig{});
  if (!memory) std::abort();
  // The calls come first so that the annotations below have records to refer to; their second
  // argument runs from 0 down to -899, within the 1000 calls made here. A refused note or
  // annotation aborts, as timings on a partly filled memory would mislead.
  for (int i = 0; i < 1000; ++i) {
    Call c = makeCall(rng);
    memory->RecordToolCall(c.method, c.params, c.response);
  }
  for (int i = 0; i < 500; ++i) {
    if (!memory->AddNote(sentence(rng, 30))) std::abort();
    if (!memory->AnnotateToolCall(sentence(rng, 15), -static_cast<std::int64_t>(rng() % 900))) {
      std::abort();
    }
  }
  return std::move(*memory);
}

void BM_RecordToolCall(benchmark::State& state) {
  // Seeding here means each repetition starts from the same memory and the same 256 calls.
  std::mt19937 rng(1);
  KernelMemory memory = fullMemory(rng);
  std::vector<Call> calls;
  for (int i = 0; i < 256; ++i) calls.push_back(makeCall(rng));
  std::size_t i = 0;
  for (auto _ : state) {
    // Wraps around the prepared calls: the 257th iteration uses the first one again, keeping the
    // cost of makeCall out of the loop.
    const Call& c = calls[i++ % calls.size()];
    memory.RecordToolCall(c.method, c.params, c.response);
  }
  // Taken after the loop, this count shows how full the memory was while being measured.
  auto counts = memory.Counts();
  state.counters["tool_calls"] = counts["tool_calls"].get<double>();
}
BENCHMARK(BM_RecordToolCall)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_Search(benchmark::State& state) {
  std::mt19937 rng(2);
  KernelMemory memory = fullMemory(rng);
  struct Query {
    const char* text;
    const char* kind;
  };
  const Query queries[] = {
      {"retry policy timeout", "note"},         {"read_file kernel", "tool_call"},
      {"worktree branch commit", "annotation"}, {"error failed", "tool_call"},
      {"ident12345 session", "note"},           {"grep_repo socket queue", "tool_call"},
  };
  std::size_t i = 0;
  std::int64_t matches = 0;
  for (auto _ : state) {
    // Takes the six queries in turn, so the reported time is a mix over the three kinds.
    const Query& q = queries[i++ % std::size(queries)];
    auto r = memory.Search(q.text, q.kind, 10, 0);
    if (!r) state.SkipWithError("search failed");
    matches += (**r)["total_matches"].get<std::int64_t>();
  }
  // kAvgIterations divides the sum by the iteration count: 600 matches over 6 searches show as
  // 100.
  state.counters["matches_per_search"] =
      benchmark::Counter(static_cast<double>(matches), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vexa::runtime

BENCHMARK_MAIN();
