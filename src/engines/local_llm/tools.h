// The tools a served chat model may call during a task run, and their execution. Code runs get
// a shell and four file tools confined to the task's file scope and to the run's directory
// (a file is opened beneath that directory: no link may lead out of it); plan runs get the planner
// kernel's tools, forwarded in process to the project's planner kernel. A tool never fails the
// run: every outcome, refusals and errors included, is a text handed back to the model.
//   localLLMToolContext tools = newLocalLLMToolContext(worktree, {"src/a.cc"});
//   tools.Stage = "code";
//   std::string out = localLLMExecuteTool(ctx, worktree, tools, call);   // "edited /w/src/a.cc"
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engines/local_llm/chat_wire.h"

namespace vexa::runtime {
class Kernel;
}

namespace vexa::engines::local_llm {

// Cut lengths of tool results, in bytes; a longer text gets "... [truncated]".
inline constexpr std::size_t kBashOutputLimit = 4000;
inline constexpr std::size_t kReadFileLimit = 8000;
// Output a bash command may produce before the rest is dropped unread into the result.
inline constexpr std::size_t kBashCaptureLimit = std::size_t{1} << 20;
// How long one bash command may run before its process group is killed.
inline constexpr core::Duration kDefaultBashTimeout = std::chrono::minutes(10);

// The coder catalogue: the included tools in the order bash, read_file, write_file, edit_file,
// replace_lines.
[[nodiscard]] std::vector<localToolSpec> localLLMToolSpecs(bool includeBash, bool includeReadFile,
                                                           bool includeWriteFile,
                                                           bool includeEditFile,
                                                           bool includeReplaceLines);
// The planner catalogue: the twenty planner kernel tools.
[[nodiscard]] std::vector<localToolSpec> localLLMPlannerToolSpecs();

// The arguments of any tool call, decoded into one record whatever the tool.
struct localLLMToolArgs {
  std::string Command;         // command
  std::string Path;            // path
  std::string Content;         // content
  std::string Old;             // old_string
  std::string New;             // new_string
  std::int64_t StartLine = 0;  // start_line
  std::int64_t EndLine = 0;    // end_line
};
// Decodes a call's arguments text: a JSON object whose members above have their types (a
// missing member is empty or zero, others are ignored). Errors: the text is not JSON, not an
// object, or a member has another type.
[[nodiscard]] core::Result<localLLMToolArgs> decodeLocalLLMToolArgs(std::string_view text);

// A relative path joined to cwd, then cleaned lexically; an absolute one only cleaned.
[[nodiscard]] std::string normalizeToolPath(std::string_view cwd, std::string_view path);

struct localLLMToolContext {
  // The scope as normalised paths; absent allows every path.
  std::optional<std::set<std::string, std::less<>>> AllowedFiles;
  std::string Stage;  // the trimmed stage of the run
  // The project's planner kernel, present only for plan runs. Calls into it are serialised by
  // the kernel itself.
  std::shared_ptr<runtime::Kernel> PlannerKernel;
  core::Duration BashTimeout = kDefaultBashTimeout;  // per bash call

  // True without a scope (absent or empty), else exactly when the normalised path is in it.
  [[nodiscard]] bool pathAllowed(std::string_view cwd, std::string_view path) const;
};

// The scope from the task's scope paths: every non-blank one normalised against cwd; no path
// leaves AllowedFiles absent.
[[nodiscard]] localLLMToolContext newLocalLLMToolContext(
    std::string_view cwd, const std::vector<std::string>& scopeFiles);

// One request to kernel; the reply as JSON text: the result when it succeeded ("null" when it
// has none), else the kernel error. Without a kernel, {"error":"planner kernel is
// unavailable"}. params is a JSON object, or the call's raw arguments text; absent sends none.
[[nodiscard]] std::string localLLMKernelCall(const core::Context& ctx, runtime::Kernel* kernel,
                                             std::string_view method,
                                             const core::JsonValue& params);
[[nodiscard]] std::string localLLMKernelCall(const core::Context& ctx, runtime::Kernel* kernel,
                                             std::string_view method, std::string_view rawParams);

// Executes one call and gives its result text. File tools refuse a path outside the run's
// directory cwd, also without a scope, and fail where a link would carry the operation out of
// it. Blocks while a bash command runs, at most BashTimeout; cancelling ctx kills the command's
// whole process group. The command gets our environment without the worker's credentials.
[[nodiscard]] std::string localLLMExecuteTool(const core::Context& ctx, std::string_view cwd,
                                              const localLLMToolContext& toolContext,
                                              const localToolCall& call);

}  // namespace vexa::engines::local_llm
