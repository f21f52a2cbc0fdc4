// Engine detection: which of the four engines (opencode, llama.cpp, vllm, ollama) this machine
// can drive. The four probes run at the same time, so detection takes as long as the slowest
// one; the served-model probes are limited to 3 s each, the program probes run to their end
// unless the context is cancelled. The types and functions keep the word of the `providers`
// command, where "provider" means engine.
//   for (const auto& p : DetectProviders(ctx)) core::printOut(p.String() + "\n");
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "engines/engine_status.h"

namespace vexa::setup {

using engines::ProviderStatus;

// Exactly four statuses in the order opencode, llama.cpp, vllm, ollama. Blocks until every
// probe has finished; cancelling ctx ends every probe (an ended probe counts as not found).
[[nodiscard]] std::vector<ProviderStatus> DetectProviders(
    const core::Context& ctx = core::Context());

// `opencode --version`: installed when it exits 0, with parseVersion of its trimmed output.
[[nodiscard]] ProviderStatus detectOpenCode(const core::Context& ctx = core::Context());
// `ollama list`: installed when it exits 0, with the model names of its table.
[[nodiscard]] ProviderStatus detectOllama(const core::Context& ctx = core::Context());

// The model names of an `ollama list` table in order: the header line and empty lines are
// skipped, the first field of each line is the name, a final ":latest" is removed.
[[nodiscard]] std::vector<std::string> parseOllamaModels(std::string_view output);

// The version in a program's version output: on the trimmed last line, the first field that
// begins with a digit once one leading "v" is removed; else the whole trimmed last line.
[[nodiscard]] std::string parseVersion(std::string_view output);

// The names of the installed engines, in detection order.
[[nodiscard]] std::vector<std::string> installedEngineNames(
    const std::vector<ProviderStatus>& statuses);

// The `providers` command: a heading, then one display line per engine; gives exit status 0,
// or core::kInterruptedStatus without the lines when ctx ends during detection.
int runProvidersCommand(std::ostream& out, const core::Context& ctx = core::Context());

}  // namespace vexa::setup
