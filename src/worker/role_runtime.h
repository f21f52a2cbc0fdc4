// Which role serves a task stage, and on which engine and model that role runs. The settings
// come from VT_<ROLE>_MODEL, VT_<ROLE>_SESSION_ENGINE and VT_<ROLE>_INFERENCE_ENGINE
// (ROLE = PLANNER, CODER, REVIEWER) and are read from the environment at every call, so a
// change takes effect for the next task without a restart.
//   if (executionEngineForStage(task.Stage) == "opencode") ...
//   std::string model = chooseModelForStage(stage, extractTaskMeta(task.Description));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/task_text.h"

namespace vexa::worker {

struct roleRuntimeConfig {
  std::string SessionEngine;    // drives the agent session; never empty ("opencode" by default)
  std::string InferenceEngine;  // serves the model behind the session; may be empty
  std::string Model;            // may be empty
};

// "planner" for plan, "reviewer" for review, "coder" for everything else (case and
// surrounding white space ignored).
[[nodiscard]] std::string stageRoleName(std::string_view stage);

[[nodiscard]] roleRuntimeConfig roleRuntimeConfigForStage(std::string_view stage);

// The lower-cased part of the model name before its first "/" (ollama/qwen3 -> ollama), or
// empty for a name without "/".
[[nodiscard]] std::string inferInferenceEngineFromModel(std::string_view model);

// The engine that runs tasks of the stage: the role's session engine, never empty.
[[nodiscard]] std::string executionEngineForStage(std::string_view stage);

// The role's configured model, else the meta block's model; empty leaves the choice to the
// engine.
[[nodiscard]] std::string chooseModelForStage(std::string_view stage, const taskMeta& meta);

// One line per role (planner, coder, reviewer), each starting with two blanks:
// "  planner: session_engine=opencode inference_engine=unset model=unset".
[[nodiscard]] std::vector<std::string> roleRuntimeSummaryLines();

// Why this worker cannot run tasks of a stage: the engine the role names is not among the
// engines detected here. `variable` is the setting that names it.
struct roleEngineGap {
  std::string engine;
  bool inference = false;  // the inference engine behind an opencode session
  std::string variable;    // VT_<ROLE>_SESSION_ENGINE, _INFERENCE_ENGINE or _MODEL
};

// The gap for a stage, or none. An empty `available` checks only the inference engine, as the
// worker's dispatch does.
[[nodiscard]] std::optional<roleEngineGap> roleEngineGapForStage(
    std::string_view stage, const std::vector<std::string>& available);

// One line per role whose tasks this worker will refuse, naming the tasks and the variable that
// changes it; none when every role can run here.
[[nodiscard]] std::vector<std::string> refusedRoleLines(const std::vector<std::string>& available);

// The prompt the engine receives: empty for the plan stage, whose task reaches the planner
// through its kernel state; the prompt unchanged otherwise.
[[nodiscard]] std::string runtimeVisiblePrompt(std::string_view stage, std::string_view prompt);

}  // namespace vexa::worker
