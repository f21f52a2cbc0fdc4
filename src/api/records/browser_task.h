// The browser task record of the coordination server's browser queue. Its parameters stay raw
// JSON until the action that reads them decodes them, so each action decides what a missing
// or malformed parameter means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vexa::api {

struct BrowserTask {
  std::int64_t ID = 0;
  std::string URL;
  std::string Action;
  std::string Target;      // "dc", "hdc", or empty for the headless browser first
  core::JsonValue Params;  // absent when the member is missing; a present null is kept
  std::string Status;
};

// Missing members keep zero values and unknown ones are ignored; a wrong type is an error.
[[nodiscard]] core::Result<BrowserTask> decodeBrowserTask(const core::OJson& value);
[[nodiscard]] core::Result<std::vector<BrowserTask>> decodeBrowserTasks(const core::OJson& value);

}  // namespace vexa::api
