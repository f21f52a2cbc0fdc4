// Context carryover of an OpenCode session: the compaction request files the plugin reads, the
// summarize call, the carryover notes of a finished compaction, and the prompt that continues a
// task in a fresh sub-session. The session driver's carryover steps are agentSession members
// (session.h) defined in carryover.cpp.
//   auto notes = extractOpenCodeCompactionCarryover(messages);   // nullopt: no compaction yet
//   std::string prompt = buildOpenCodeContinuationPrompt("code");
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engines/opencode/server.h"

namespace vexa::engines::opencode {

// Carryover limits from VT_OPENCODE_COMPACTION_RESERVED.
[[nodiscard]] std::int64_t openCodeCarryoverMaxChars();
[[nodiscard]] core::Result<std::int64_t> openCodeCarryoverMaxOutputTokens();
// text cut after maxBytes (at a character boundary) with "... [truncated]" appended.
[[nodiscard]] std::string truncateCarryover(std::string_view text, std::size_t maxBytes);

// ~/.vntrl/state/opencode/compaction/<session>.json (0600 in a 0700 directory), written to
// a temporary name and renamed.
[[nodiscard]] core::Result<void> writeOpenCodeCompactionRequest(std::string_view sessionID,
                                                                std::string_view prompt,
                                                                std::int64_t maxOutputTokens);
void removeOpenCodeCompactionRequest(std::string_view sessionID);
[[nodiscard]] core::Result<std::string> openCodeCompactionRequestPath(std::string_view sessionID);

[[nodiscard]] core::Result<void> openCodeSummarizeSession(const core::Context& ctx,
                                                          const openCodeClient& client,
                                                          std::string_view baseURL,
                                                          std::string_view sessionID,
                                                          std::string_view model);
// The notes of the most recent compaction, nullopt when there is none; an error when its
// summary message failed.
[[nodiscard]] core::Result<std::optional<std::string>> extractOpenCodeCompactionCarryover(
    const std::vector<core::OJson>& messages);
[[nodiscard]] bool hasOpenCodeCompactionRequest(const std::vector<core::OJson>& messages);
[[nodiscard]] std::vector<core::OJson> filterOpenCodeCompactionMessages(
    const std::vector<core::OJson>& messages);
[[nodiscard]] std::string buildOpenCodeContinuationPrompt(std::string_view stage);
// Notes for a fresh I/O budget when the answer text asks for one.
[[nodiscard]] std::optional<std::string> assistantRequestedSubSessionBoundary(
    const core::OJson& answer);

}  // namespace vexa::engines::opencode
