// Installing engines and logging in to them: the engines the `login <provider>` command knows,
// each with a name, a description and four optional steps (prerequisites, install, login,
// verification) whose commands run attached to the terminal, so the user can answer an engine's
// own prompts. A SetupProvider is one such engine.
//   for (const auto& p : newSetupProviders()) if (p.Name == "ollama") (void)p.Verify();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::setup {

struct SetupProvider {
  using Step = std::function<core::Result<void>()>;
  std::string Name;
  std::string Description;
  Step CheckPrereqs;  // each step may be empty (absent)
  Step Install;
  Step Auth;
  Step Verify;
};

// opencode, llama.cpp, vllm and ollama, in that order: the engines detection knows. The served
// engines (llama.cpp, vllm) have no steps; they are configured by their base URL variable.
[[nodiscard]] std::vector<SetupProvider> newSetupProviders();

// "Node.js required. Install from ..." without `node` on PATH, "npm required. ..." without npm.
[[nodiscard]] core::Result<void> requireNode();
// Runs a program with the client's standard input, output and error; a non-zero exit fails
// with "exit status N".
[[nodiscard]] core::Result<void> streamCmd(const std::string& name,
                                           const std::vector<std::string>& args);
// streamCmd("sh", {"-c", command}).
[[nodiscard]] core::Result<void> streamShell(const std::string& command);
// Runs a program to its end with the client's standard input; its output is discarded.
[[nodiscard]] core::Result<void> runCmdDetached(const std::string& name,
                                                const std::vector<std::string>& args);

// The `login <provider>` command for an exactly matching engine name; gives the exit status.
int runLoginCommand(const std::string& provider);

// The variable that points vexa at a served engine's server: VT_LLAMA_CPP_BASE_URL or
// VT_VLLM_BASE_URL; empty for other names.
[[nodiscard]] std::string_view servedEnvName(std::string_view engine);

// The npm package of OpenCode.
inline constexpr std::string_view kOpenCodeNpmPackage = "opencode-ai";

// The vendor's install script piped to sh, as run by `sh -c`.
inline constexpr const char* kOllamaInstallCommand =
    "curl -fsSL https://ollama.com/install.sh | sh";
inline constexpr const char* kOllamaDefaultModel = "qwen3.5:4b";

}  // namespace vexa::setup
