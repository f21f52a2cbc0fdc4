// The JSON string encoder, which every kernel answer and memory record passes through: plain
// ASCII source text, text with non-ASCII characters, and text dense with escapes. Throughput
// is in bytes of input per second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace vexa::core {
namespace {

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

void encodeText(benchmark::State& state, const std::string& text, bool escape_html) {
  for (auto _ : state) {
    std::string out = encodeString(text, escape_html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_EncodeASCII(benchmark::State& state) {
  static const std::string text = repeated(
      "    auto parsed = core::parseJson(body); if (!parsed) return fail(parsed.error()); // ok ",
      64 << 10);
  encodeText(state, text, false);
}
BENCHMARK(BM_EncodeASCII);

void BM_EncodeASCIIEscapingHTML(benchmark::State& state) {
  static const std::string text = repeated(
      "    auto parsed = core::parseJson(body); if (!parsed) return fail(parsed.error()); // ok ",
      64 << 10);
  encodeText(state, text, true);
}
BENCHMARK(BM_EncodeASCIIEscapingHTML);

void BM_EncodeUTF8(benchmark::State& state) {
  static const std::string text =
      repeated("Größenänderung der Fenster — 窗口大小调整 — ошибка чтения 😀 ", 64 << 10);
  encodeText(state, text, false);
}
BENCHMARK(BM_EncodeUTF8);

void BM_EncodeManyEscapes(benchmark::State& state) {
  static const std::string text = repeated("line\t\"quoted\"\\path\n", 64 << 10);
  encodeText(state, text, false);
}
BENCHMARK(BM_EncodeManyEscapes);

// The bridge's check of a read_file answer before passing it on as text: 200 short lines, each
// an object of two keys, a number and a string.
void BM_CanonicalReadFileAnswer(benchmark::State& state) {
  static const std::string text = [] {
    std::string out = R"({"end_line":200,"lines":[)";
    for (int i = 1; i <= 200; ++i) {
      if (i > 1) out += ',';
      out += R"({"line":)" + std::to_string(i) + R"(,"text":"line )" +
             std::to_string(1000 + i).substr(1) + R"(: the quick brown fox"})";
    }
    out +=
        R"(],"path":"hello.txt","remaining_bytes":4611686018427381903,"start_line":1,"truncated":false})";
    return out;
  }();
  for (auto _ : state) {
    auto out = canonicalCompactJson(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CanonicalReadFileAnswer);

}  // namespace
}  // namespace vexa::core

BENCHMARK_MAIN();
