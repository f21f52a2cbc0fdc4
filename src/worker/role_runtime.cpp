/*
 * Works out from a task's stage and the VT_ variables which role, engine and model serve it. The
 * stage gives the role, the role's upper-cased name gives the variable prefix, and
 * roleRuntimeConfigForStage() reads the settings under that prefix. The model choice, the summary
 * lines and the check for missing engines build on its result. No settings are kept between calls,
 * so two calls can differ if the environment changes in between.
 */
#include "worker/role_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/env.h"
#include "core/text.h"

namespace vexa::worker {

namespace {

std::string normalizedStage(std::string_view stage) { return core::asciiLower(core::trim(stage)); }

// Changes only a to z, so the variable names do not depend on the locale.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string orUnset(const std::string& value) { return value.empty() ? "unset" : value; }

}  // namespace

std::string stageRoleName(std::string_view stage) {
  std::string s = normalizedStage(stage);
  if (s == "plan") return "planner";
  if (s == "review") return "reviewer";
  return "coder";
}

roleRuntimeConfig roleRuntimeConfigForStage(std::string_view stage) {
  // "review" gives reviewer and so VT_REVIEWER; an unknown stage such as "merge" ends up at
  // VT_CODER.
  std::string prefix = "VT_" + asciiUpper(stageRoleName(stage));
  roleRuntimeConfig config;
  // The model keeps its case, while both engine names are lower-cased because they are later
  // compared exactly with the detected engines.
  config.Model = core::envText(prefix + "_MODEL");
  config.SessionEngine = core::asciiLower(core::envText(prefix + "_SESSION_ENGINE"));
  if (config.SessionEngine.empty()) config.SessionEngine = "opencode";
  config.InferenceEngine = core::asciiLower(core::envText(prefix + "_INFERENCE_ENGINE"));
  // A value set by hand wins; the model's prefix is used only when there is none.
  if (config.InferenceEngine.empty()) {
    config.InferenceEngine = inferInferenceEngineFromModel(config.Model);
  }
  return config;
}

std::string inferInferenceEngineFromModel(std::string_view model) {
  std::string_view m = core::trimView(model);
  std::size_t slash = m.find('/');
  if (slash == std::string_view::npos) return "";
  // Trims again for a blank before the slash: " vLLM /Qwen/Qwen3-32B " gives vllm. A leading slash
  // gives an empty name.
  return core::asciiLower(core::trim(m.substr(0, slash)));
}

std::string executionEngineForStage(std::string_view stage) {
  return roleRuntimeConfigForStage(stage).SessionEngine;
}

std::string chooseModelForStage(std::string_view stage, const taskMeta& meta) {
  std::string model = roleRuntimeConfigForStage(stage).Model;
  if (!model.empty()) return model;
  return core::trim(meta.Model);
}

std::vector<std::string> roleRuntimeSummaryLines() {
  std::vector<std::string> lines;
  for (std::string_view stage : std::array<std::string_view, 3>{"plan", "code", "review"}) {
    roleRuntimeConfig config = roleRuntimeConfigForStage(stage);
    lines.push_back(fmt::format("  {}: session_engine={} inference_engine={} model={}",
                                stageRoleName(stage), config.SessionEngine,
                                orUnset(config.InferenceEngine), orUnset(config.Model)));
  }
  return lines;
}

std::optional<roleEngineGap> roleEngineGapForStage(std::string_view stage,
                                                   const std::vector<std::string>& available) {
  auto has = [&](std::string_view name) {
    return std::find(available.begin(), available.end(), name) != available.end();
  };
  const std::string prefix = "VT_" + asciiUpper(stageRoleName(stage));
  roleRuntimeConfig config = roleRuntimeConfigForStage(stage);
  // Checked first, so when both engines are missing only the session engine is reported.
  if (!available.empty() && !has(config.SessionEngine)) {
    return roleEngineGap{config.SessionEngine, false, prefix + "_SESSION_ENGINE"};
  }
  std::string inference = core::trim(config.InferenceEngine);
  // Only an opencode session has its inference engine checked. With an empty `available`, has() is
  // false for every name, so any inference engine set is a gap.
  if (config.SessionEngine != "opencode" || inference.empty() || has(inference)) {
    return std::nullopt;
  }
  std::string variable = prefix + "_INFERENCE_ENGINE";
  // Points to the setting the name came from: with VT_CODER_MODEL=acme/coder-1 and no inference
  // variable, acme comes from the model.
  if (core::trim(core::envText(variable)).empty()) variable = prefix + "_MODEL";
  return roleEngineGap{inference, true, variable};
}

std::vector<std::string> refusedRoleLines(const std::vector<std::string>& available) {
  std::vector<std::string> lines;
  for (std::string_view stage : std::array<std::string_view, 3>{"plan", "code", "review"}) {
    auto gap = roleEngineGapForStage(stage, available);
    if (!gap) continue;
    lines.push_back(fmt::format(
        "{} {}engine {} is not detected here (available: {}): {} tasks will be refused; set {} "
        "to change it",
        stageRoleName(stage), gap->inference ? "inference " : "", gap->engine,
        available.empty() ? "none" : core::join(available, ", "), stage, gap->variable));
  }
  return lines;
}

std::string runtimeVisiblePrompt(std::string_view stage, std::string_view prompt) {
  if (normalizedStage(stage) == "plan") return "";
  return std::string(prompt);
}

}  // namespace vexa::worker
