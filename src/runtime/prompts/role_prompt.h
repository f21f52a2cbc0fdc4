// The built-in role prompts (planner, coder, reviewer) and the prompt text composed from them.
// A prompt file is Markdown with an optional YAML front matter between two "---" lines that
// declares the stage, the allowed tools, whether carry-over notes are passed on and the
// completion contract; the rest is the role's system instructions.
//   auto text = LoadRolePromptFile(projectDir, "code");
//   RolePromptDefinition def = ParseRolePrompt(*text, "code");
//   std::string prompt = RolePromptWithAdapter(def.Body, task, "OpenCode worker", "", def,
//                                              notes, "", allowWorkstreams);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::runtime {

struct RolePromptArg {
  std::string Name;               // `name`
  bool Required = false;          // `required`
  std::vector<std::string> Enum;  // `enum`, empty when any value is allowed
};

// The kernel tool that ends a task and its arguments. Only Kind is interpreted by the worker.
struct RoleCompletionDef {
  std::string Server;               // `server`, e.g. "coder-kernel"
  std::string Tool;                 // `tool`, e.g. "submit_complete"
  std::string Kind;                 // `kind`: "summary", "planner" or "review"
  std::string FallbackSchema;       // `fallback_schema`
  std::string Intro;                // `intro`
  std::vector<RolePromptArg> Args;  // `args`
};

struct RolePromptDefinition {
  std::string Stage;             // `stage`
  bool NotesCarryover = false;   // `notes_carryover`
  std::string AllowedTools;      // `allowed_tools`, comma-separated
  RoleCompletionDef Completion;  // `completion`
  std::string Body;              // the text after the front matter, never read from YAML
};

// The word that starts a file's own one-line repository summary.
inline constexpr std::string_view kSummaryMarker = "VNTRL_SUMMARY:";

// A line with its comment decoration removed ("// x", "# x", "<!-- x -->", "/* x */",
// triple-quoted docstrings, surrounding quotes), so a summary marker can be recognised in
// any comment style: normalizeSummaryLine("<!-- VNTRL_SUMMARY: Coder prompt. -->") ==
// "VNTRL_SUMMARY: Coder prompt.".
[[nodiscard]] std::string normalizeSummaryLine(std::string_view line);

// The text with CRLF turned into LF and every summary marker line removed.
[[nodiscard]] std::string stripSummaryCommentLines(std::string_view text);

// Never fails. Without a front matter, or with one that is not valid YAML of the expected
// shape, the whole text (less summary marker lines, trimmed) is the body and the stage is the
// given one, lower-cased and trimmed. A stage named in the front matter is kept as written.
[[nodiscard]] RolePromptDefinition ParseRolePrompt(std::string_view systemPrompt,
                                                   std::string_view stage);

// The planner body for a project: unchanged when workstreams are allowed; otherwise the lines
// about workstreams are dropped and the protocol line no longer names active workstreams.
[[nodiscard]] std::string plannerPromptBodyForProject(std::string_view body, bool allowWorkstreams);

// The prompt an engine receives: system instructions, carry-over notes (when the definition
// allows them), the planner's last failure, the runtime and provider lines and the task.
// Empty inputs leave their section out. The result is not trimmed.
[[nodiscard]] std::string RolePromptWithAdapter(
    std::string_view systemPromptBody, std::string_view prompt, std::string_view runtimeName,
    std::string_view provider, const RolePromptDefinition& definition, std::string_view notes,
    std::string_view lastFailure, bool allowWorkstreams);

// "coder", "planner" or "reviewer" for code, plan and review (case and surrounding white space
// ignored); empty for any other stage.
[[nodiscard]] std::string RolePromptNameForStage(std::string_view stage);

// "prompts/<role>.md"; fails with "no role prompt exists for stage %q" for an unknown stage.
[[nodiscard]] core::Result<std::string> RolePromptAssetPath(std::string_view stage);

// The built-in prompt file of the stage. projectDir is accepted for callers that pass the
// task's directory; prompts are never overridden per project.
[[nodiscard]] core::Result<std::string> LoadRolePromptFile(std::string_view projectDir,
                                                           std::string_view stage);

}  // namespace vexa::runtime
