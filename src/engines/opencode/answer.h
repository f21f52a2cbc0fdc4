// Reading an OpenCode prompt answer ({"info":{...},"parts":[...]}): its turns and cost, whether
// it is empty, failed, overflowed the context or is a compaction summary, and its text.
//   auto [cost, turns] = openCodePromptTotals(answer, messages);
//   if (auto err = openCodeResponseError(answer); err && isOpenCodeContextOverflow(*err)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vexa::engines::opencode {

// Answer classification over a prompt answer ({"info":{...},"parts":[...]}).
[[nodiscard]] std::int64_t countOpenCodeTurns(const core::OJson& answer);
[[nodiscard]] bool openCodePromptResponseIsEmpty(const core::OJson& answer);
[[nodiscard]] std::optional<std::string> openCodeResponseError(const core::OJson& answer);
[[nodiscard]] bool isOpenCodeSummaryTrue(const core::OJson& info);
[[nodiscard]] bool isOpenCodeContextOverflow(std::string_view text);
[[nodiscard]] std::string openCodePromptResponseText(const core::OJson& answer);
[[nodiscard]] std::string openCodeErrorMessage(const core::OJson& error);

// Cost and turns of one prompt: summed over every assistant message of the session whose parent
// is the prompt's user message (tool steps are messages of their own); the answer alone when the
// list has none of them.
[[nodiscard]] std::pair<double, std::int64_t> openCodePromptTotals(
    const core::OJson& answer, const std::vector<core::OJson>& messages);

}  // namespace vexa::engines::opencode
