// The Ollama engine: the whole prompt goes to the generate endpoint of an Ollama server, whose
// streamed answer chunks are the task's output and, joined, its result.
//   registerOllamaEngine(registry, {});   // "ollama" asks ollamaGenerateURL()
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "engines/engine.h"

namespace vexa::core {
class HttpClient;
}

namespace vexa::engines::ollama {

inline constexpr std::string_view kOllamaGenerateURL = "http://localhost:11434/api/generate";
// The most an Ollama answer (the whole streamed body) may hold; a longer one fails the task.
inline constexpr std::size_t kOllamaMaxAnswerBytes = std::size_t{16} << 20;

// The generate endpoint of the Ollama server the ollama command talks to: OLLAMA_HOST when set
// ("host", "host:port" or a URL; port 11434 when none is given), else kOllamaGenerateURL.
[[nodiscard]] std::string ollamaGenerateURL();

// Seams for tests; the defaults are what the worker uses.
struct ollamaOptions {
  std::string url = ollamaGenerateURL();
  std::size_t maxAnswerBytes = kOllamaMaxAnswerBytes;
};

// Posts the prompt (model qwen3.5:4b, streamed) and reads the answer line by line; every
// non-empty response chunk goes to output (stream "stdout"). Gives the joined answer, trimmed,
// with one turn and no cost. Blocks until the answer ends, http's time limit passes or ctx ends.
[[nodiscard]] EngineOutcome executeOllama(const core::Context& ctx, core::HttpClient& http,
                                          const TaskOutput& output, std::string_view prompt,
                                          const ollamaOptions& options);

// Registers "ollama", which runs the full prompt with one HTTP client of its own (whole-request
// limit of 300 s).
void registerOllamaEngine(EngineRegistry& registry, ollamaOptions options);

}  // namespace vexa::engines::ollama
