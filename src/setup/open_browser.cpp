#include "setup/open_browser.h"

#include "core/text.h"
#include "core/thread_group.h"

namespace vexa::setup {

namespace {

// Background children are reaped here; at exit the group's end kills what still runs (the
// child registry would anyway).
core::ThreadGroup& backgroundReapers() {
  static core::ThreadGroup group;
  return group;
}

}  // namespace

core::Result<void> startInBackground(core::Command cmd) {
  cmd.keep_output = false;
  auto process = core::Process::Start(std::move(cmd));
  if (!process) return std::unexpected(process.error());
  std::shared_ptr<core::Process> child = std::move(*process);
  auto& group = backgroundReapers();
  group.Reap();
  auto started = group.Start([child](const core::Context& ctx) { (void)child->Wait(ctx); });
  if (!started) return std::unexpected(started.error());
  return {};
}

bool isWebURL(std::string_view url) {
  const std::string lower = core::asciiLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

void openBrowser(const std::string& url) {
  if (!isWebURL(url)) return;
  (void)startInBackground(core::Command{.program = "xdg-open", .args = {url}});
}

}  // namespace vexa::setup
