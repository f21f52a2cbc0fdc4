/*
 * Builds the OpenCode configuration text, compares it with any file already in the worker's home,
 * then writes it or leaves the other file in place. The result carries the printable lines, and
 * the worker start line is among them in both cases. A failed folder or file write returns an
 * error instead, with no lines.
 */
#include "tools/devserver/opencode_home.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "tools/devserver/scripted_model.h"

namespace vexa::devserver {

std::string openCodeConfig(const std::string& modelBaseURL) {
  // The provider key and the model key joined by a slash must equal kOpenCodeScriptedModel, the
  // name a worker asks for.
  const core::OJson config{
      {"provider",
       {{"scripted",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"options", {{"baseURL", modelBaseURL}}},
          {"models", {{std::string(kScriptedModelName), core::OJson::object()}}}}}}}};
  return core::encodeIndented(config) + "\n";
}

core::Result<OpenCodeHome> prepareOpenCodeHome(const std::string& home,
                                               const std::string& modelBaseURL, bool overwrite) {
  OpenCodeHome out{.configPath = core::joinPath(home, ".config/opencode/opencode.json")};
  const std::string want = openCodeConfig(modelBaseURL);
  if (core::pathExists(out.configPath) && !overwrite) {
    auto have = core::readFile(out.configPath);
    // A file that exists but cannot be read also counts as different, so it is not replaced
    // unasked.
    out.kept = !have || *have != want;
  }
  if (out.kept) {
    out.lines.push_back("OpenCode configuration " + out.configPath +
                        " exists and differs: kept; pass --opencode-overwrite to replace it\n");
  } else {
    if (auto made = core::makeDirs(core::dirName(out.configPath), 0700); !made) {
      return core::failWrap("OpenCode configuration", made.error());
    }
    if (auto ok = core::writeFileAtomic(out.configPath, want, 0644); !ok) {
      return core::failWrap("OpenCode configuration", ok.error());
    }
    out.lines.push_back("OpenCode configuration " + out.configPath + " (provider scripted at " +
                        modelBaseURL + ")\n");
  }
  out.lines.push_back(
      "start an OpenCode worker with: HOME=" + home +
      " VT_CODER_SESSION_ENGINE=opencode VT_OPENCODE_MODEL=" + kOpenCodeScriptedModel +
      " OPENCODE_DISABLE_MODELS_FETCH=1 vexa --worker --no-update\n");
  return out;
}

}  // namespace vexa::devserver
