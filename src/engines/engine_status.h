// The status of one engine: what engine detection found out about it and the line that shows
// it. Detection itself lives with the setup code (setup/engine_detection.h); the served-model
// probe fills the same record. ProviderStatus keeps the word of the `providers` command.
//   ProviderStatus s{.Name = "ollama", .Installed = true, .Models = {"qwen3"}};
//   s.String() == "  ollama... ✓ running (qwen3)"
#pragma once

#include <string>
#include <vector>

namespace vexa::engines {

struct ProviderStatus {
  std::string Name;  // opencode, llama.cpp, vllm or ollama
  bool Installed = false;
  bool Authenticated = false;  // set with Installed for the served engines only
  std::string Version;         // the program's version; the engine name for served engines
  std::vector<std::string> Models;
  // Served engines: the address asked for the model list and, when the answer was not a usable
  // model list, why.
  std::string ProbeURL;
  std::string ProbeError;

  // The display line, starting with two blanks and without a line feed.
  [[nodiscard]] std::string String() const;
};

}  // namespace vexa::engines
