// Opening a URL in the user's desktop browser, and owning the background children the setup
// assistant starts (xdg-open, `ollama serve`) so that each is reaped when it exits.
#pragma once

#include <string>

#include "core/error.h"
#include "core/subprocess.h"

namespace vexa::setup {

// Starts `xdg-open url` and returns at once; a thread reaps it. When it cannot start, nothing
// happens and nothing is printed (callers print the URL themselves).
void openBrowser(const std::string& url);

// Starts cmd and returns at once; the child runs on its own (it outlives the caller) and is
// reaped by a thread of the process-wide owner when it exits. The error says why it could not
// start.
[[nodiscard]] core::Result<void> startInBackground(core::Command cmd);

}  // namespace vexa::setup
