// The executor of the coordination server's browser tasks: it polls the pending queue, claims
// the first task, carries it out on the visible (DC) or headless (HDC) browser and reports the
// outcome, one task at a time on the thread that runs it.
//   BrowserExecutor exec(client, dc.get(), hdc.get(), 500ms);   // either browser may be null
//   std::jthread t([&](std::stop_token) { exec.Run(root); });   // returns when root ends
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "browser/browser.h"
#include "core/context.h"
#include "core/error.h"

namespace vexa::browser {

// The longest wait a task may ask for.
inline constexpr core::Duration kMaxTaskWait = std::chrono::minutes(10);

// A task's wait in seconds made safe to use: a positive number as it is, at most kMaxTaskWait
// (infinity included); zero, a negative number or NaN give fallback.
[[nodiscard]] core::Duration taskWait(double seconds, core::Duration fallback);

class BrowserExecutor {
 public:
  // The browsers are borrowed and must outlive the executor; a null one is not connected.
  BrowserExecutor(std::shared_ptr<const api::Client> client, Browser* dc, Browser* hdc,
                  core::Duration poll);

  // Prints "Browser executor started, polling every <poll>", then handles a task per poll
  // until ctx ends.
  void Run(const core::Context& ctx);
  // Handles at most one task: the first pending one, if the server lets us claim it. Failures
  // to list or claim are silent; the outcome is reported and printed.
  void processNext(const core::Context& ctx);

  // The browser for a task's target: "" and "hdc" prefer the headless one, "dc" needs the
  // visible one; errors name what is missing.
  [[nodiscard]] core::Result<Browser*> browserFor(std::string_view target) const;
  // Carries out one task and gives its result text. Parameters are checked before the browser
  // is chosen, so a parameter error wins over a missing browser.
  [[nodiscard]] core::Result<std::string> execute(const core::Context& ctx,
                                                  const api::BrowserTask& task);

  [[nodiscard]] Browser* dc() const { return dc_; }
  [[nodiscard]] Browser* hdc() const { return hdc_; }

 private:
  std::shared_ptr<const api::Client> client_;
  Browser* dc_;
  Browser* hdc_;
  core::Duration poll_;
};

}  // namespace vexa::browser
