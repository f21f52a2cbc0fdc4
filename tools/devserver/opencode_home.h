// Prepares the dev server's worker home for OpenCode: an OpenCode configuration whose provider
// `scripted` is the dev server's scripted chat model, and the environment a worker needs to
// run coding tasks on it. An OpenCode configuration already there is kept unless overwriting is
// asked for, and then said to be kept.
//   auto home = prepareOpenCodeHome(server.workerHome(), server.url() + "/v1", false);
//   if (home) for (const auto& line : home->lines) print(line);
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vexa::devserver {

// The model a worker names for OpenCode: provider/model.
inline constexpr const char* kOpenCodeScriptedModel = "scripted/vexa-scripted";

struct OpenCodeHome {
  std::string configPath;          // <home>/.config/opencode/opencode.json
  bool kept = false;               // a different file was there and is left as it was
  std::vector<std::string> lines;  // what to tell the user, each ending with a line feed
};

// The OpenCode configuration naming the scripted model at modelBaseURL (".../v1"), as JSON.
[[nodiscard]] std::string openCodeConfig(const std::string& modelBaseURL);

// Writes the configuration under home unless a different one is there and overwrite is false.
// Errors: the folder or file cannot be written.
[[nodiscard]] core::Result<OpenCodeHome> prepareOpenCodeHome(const std::string& home,
                                                             const std::string& modelBaseURL,
                                                             bool overwrite);

}  // namespace vexa::devserver
