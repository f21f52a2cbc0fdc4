// Turning what a served model ends a run with into the task's result: a final JSON answer
// (possibly wrapped in prose), or a call of the role's completion tool. Both give the run's
// completion record (bridge/completion.h), which writes the result text.
//   auto env = codexActionEnvelope(systemPrompt, "review",
//   R"({"summary":"ok","verdict":"approved"})");
//   // env->Action == R"({"reason":"ok","verdict":"approved"})", env->Summary == "ok"
//   std::string obj = extractJSONObject("Done: {\"summary\":\"x\"} bye");   // {"summary":"x"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/completion.h"
#include "core/error.h"
#include "engines/local_llm/chat_wire.h"
#include "runtime/prompts/role_prompt.h"

namespace vexa::engines::local_llm {

// Reads a final answer for the completion kind of the stage's role prompt. The answer must be
// a JSON object whose `summary` and `verdict` are texts (a parse error otherwise). Review
// roles need a non-blank verdict ("missing review verdict") and give {"reason","verdict"};
// summary roles give {"summary"}; the planner gives no action and the summary, or the whole
// answer when the summary is blank. Actions are compact JSON with members in ascending order.
[[nodiscard]] core::Result<bridge::CompletionRecord> codexActionEnvelope(
    std::string_view systemPrompt, std::string_view stage, std::string_view finalMessage);

// The first balanced JSON object in text (braces inside JSON strings do not count), trimmed;
// empty when there is no "{" or it never closes.
[[nodiscard]] std::string extractJSONObject(std::string_view text);

// The trimmed text, or the JSON object inside it when only that object is an accepted answer.
[[nodiscard]] std::string normalizeFinalJSON(std::string_view systemPrompt, std::string_view stage,
                                             std::string_view text);

// The completion a tool call ends the run with, by the role's completion kind: submit_complete
// for review and summary roles (from the arguments), submit_complete or submit_bool for the
// planner (from the kernel's reply, only when it accepted the completion); nullopt when the call
// does not end the run.
[[nodiscard]] std::optional<bridge::CompletionRecord> localLLMTerminalActionFromToolCall(
    const runtime::RolePromptDefinition& definition, const localToolCall& call,
    std::string_view toolResult);

}  // namespace vexa::engines::local_llm
