// Opening a URL in the user's desktop browser, and owning the background children the setup
// assistant starts (xdg-open, `ollama serve`) so that each is reaped when it exits.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/subprocess.h"

namespace vexa::setup {

// Whether url is an http or https address (scheme in any case), the only kind handed to the
// desktop: it would open files, scripts and any other registered scheme as well.
[[nodiscard]] bool isWebURL(std::string_view url);

// Starts `xdg-open url` and returns at once; a thread reaps it. When it cannot start, or url is
// not a web address (isWebURL), nothing happens and nothing is printed (callers print the URL
// themselves).
void openBrowser(const std::string& url);

// Starts cmd and returns at once; the child runs on its own (it outlives the caller) and is
// reaped by a thread of the process-wide owner when it exits. The error says why it could not
// start.
[[nodiscard]] core::Result<void> startInBackground(core::Command cmd);

}  // namespace vexa::setup
