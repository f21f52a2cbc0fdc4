#include "engines/engine_status.h"

#include "core/text.h"

namespace vexa::engines {

std::string ProviderStatus::String() const {
  const std::string head = "  " + Name + "... ";
  if (!Installed) return head + "\u2717 not found";
  const std::string models = core::join(Models, ", ");
  if (Name == "ollama") {
    if (Models.empty()) return head + "\u2713 installed but no models";
    return head + "\u2713 running (" + models + ")";
  }
  if (Name == "opencode") {
    return head + "\u2713 installed (v" + (Version.empty() ? "unknown" : Version) + ")";
  }
  if (Name == "llama.cpp" || Name == "vllm") {
    const std::string version = Version.empty() ? "served model server" : Version;
    if (Models.empty()) return head + "\u2713 reachable (" + version + ")";
    return head + "\u2713 reachable (" + version + ": " + models + ")";
  }
  return head + "\u2713 installed";
}

}  // namespace vexa::engines
