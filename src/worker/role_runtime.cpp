#include "worker/role_runtime.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "core/env.h"
#include "core/text.h"

namespace vexa::worker {

namespace {

std::string normalizedStage(std::string_view stage) { return core::asciiLower(core::trim(stage)); }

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
  std::string prefix = "VT_" + asciiUpper(stageRoleName(stage));
  roleRuntimeConfig config;
  config.Model = core::envText(prefix + "_MODEL");
  config.SessionEngine = core::asciiLower(core::envText(prefix + "_SESSION_ENGINE"));
  if (config.SessionEngine.empty()) config.SessionEngine = "opencode";
  config.InferenceEngine = core::asciiLower(core::envText(prefix + "_INFERENCE_ENGINE"));
  if (config.InferenceEngine.empty()) {
    config.InferenceEngine = inferInferenceEngineFromModel(config.Model);
  }
  return config;
}

std::string inferInferenceEngineFromModel(std::string_view model) {
  std::string_view m = core::trimView(model);
  std::size_t slash = m.find('/');
  if (slash == std::string_view::npos) return "";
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

std::string runtimeVisiblePrompt(std::string_view stage, std::string_view prompt) {
  if (normalizedStage(stage) == "plan") return "";
  return std::string(prompt);
}

}  // namespace vexa::worker
