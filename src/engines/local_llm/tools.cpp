/*
 * Carries out the tool calls of a locally served model and builds the descriptions that tell the
 * model which tools it has. localLLMExecuteTool decodes the JSON arguments, finds the function by
 * name in a table and hands it a Call that borrows the state of the run. File tools first pass
 * their path through scopedPath and then read and write through the directory handle it returns,
 * while planner tools forward to the kernel and answer with its JSON. Failures come back as plain
 * text too, so the model can read them and try again. A tool offered in the descriptions works
 * only if the table has the same name.
 */
#include "engines/local_llm/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/env.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "runtime/coder/beneath.h"
#include "runtime/coder/coder_paths.h"
#include "runtime/coder/coder_text.h"
#include "runtime/kernel/kernel.h"

namespace vexa::engines::local_llm {

namespace {

using core::OJson;

constexpr std::string_view kTruncated = "... [truncated]";

localToolParam str(std::string name) { return {.Name = std::move(name), .Type = "string"}; }
localToolParam integer(std::string name) { return {.Name = std::move(name), .Type = "integer"}; }

// The names in required must be spelled as in params; nothing here compares the two.
localToolSpec tool(std::string name, std::string description, std::vector<localToolParam> params,
                   std::vector<std::string> required) {
  return {.Name = std::move(name),
          .Description = std::move(description),
          .Params = std::move(params),
          .Required = std::move(required)};
}

// The limit counts bytes and leaves out the marker: a text of exactly limit bytes is returned
// unchanged, a longer one comes back as limit plus the marker's 15 bytes.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  text += kTruncated;
  return text;
}

using args = localLLMToolArgs;

// The calls of one run: the run's context, directory and tool context.
struct Call {
  // The members are references and views into the caller's objects, so a Call is valid only while
  // localLLMExecuteTool is running and must not be stored.
  const core::Context& ctx;
  std::string_view cwd;
  const localLLMToolContext& tools;
  // Kept beside the decoded arguments because kernelRaw forwards the original argument text.
  const localToolCall& call;
  const args& a;

  [[nodiscard]] std::string name() const { return call.Function.Name; }
  // May be null; localLLMKernelCall turns that into an error reply, so only readFileTool tests it
  // beforehand.
  [[nodiscard]] runtime::Kernel* kernel() const { return tools.PlannerKernel.get(); }
  [[nodiscard]] bool planning() const { return tools.Stage == "plan"; }
};

// A file a call names: its normalised path, shown to the model, and the same path relative to
// the run's directory, opened beneath it.
struct Target {
  // With the directory /w and the call path a/../b.txt, shown is /w/b.txt and beneath is b.txt.
  std::string shown;
  std::string beneath;
  // Owned by the Target, so the read and the later write of one edit go through the same open
  // directory.
  runtime::WorktreeDir dir;
};

// The path relative to root when it lies within root, lexically.
std::optional<std::string> beneathRoot(std::string_view root, std::string_view path) {
  auto rel = core::relPath(core::cleanPath(root), path);
  // The slash in "../" matters: a file named "..notes" starts with two dots but lies within root.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// The call's file, or the refusal text when the scope does not hold it or it lies outside the
// run's directory.
std::expected<Target, std::string> scopedPath(const Call& c) {
  std::string path = normalizeToolPath(c.cwd, c.a.Path);
  // Takes the raw path because pathAllowed normalises it in the same way itself.
  if (!c.tools.pathAllowed(c.cwd, c.a.Path)) {
    return std::unexpected(
        fmt::format("{} denied: {} is outside the allowed task scope", c.name(), path));
  }
  // Needed besides the scope check: an empty scope allows every path, and a scope entry may itself
  // name a file outside the directory.
  auto rel = beneathRoot(c.cwd, path);
  if (!rel) {
    return std::unexpected(
        fmt::format("{} denied: {} is outside the working directory", c.name(), path));
  }
  // Without openat2 the handle would follow a link anywhere: the path rules refuse one that
  // leads out, with the text the handle gives.
  // A path that does not exist yet is checked through its nearest existing ancestor.
  for (auto* resolve : {&runtime::resolveExistingPath, &runtime::resolveNewPath}) {
    // Where the handle can enforce the limit when it opens a file, neither lookup is needed.
    if (runtime::beneathSupported()) break;
    auto checked = resolve(c.cwd, *rel);
    // Other errors pass on purpose. A missing file, for one, is no reason to refuse here, since
    // write_file may be about to create it; real trouble shows up in the read or write that
    // follows.
    if (!checked && checked.error().Code == "path_escape") {
      return std::unexpected(
          fmt::format("{} error: open {}: resolves outside the worktree", c.name(), *rel));
    }
  }
  auto dir = runtime::WorktreeDir::Open(std::string(c.cwd));
  if (!dir) return std::unexpected(c.name() + " error: " + dir.error().text);
  return Target{.shown = std::move(path), .beneath = std::move(*rel), .dir = std::move(*dir)};
}

// Replaces the whole file; one that exists keeps its permission bits, a new one gets 0644.
runtime::FsResult<void> writeWhole(const Target& t, std::string_view content) {
  // Looks at the file first, because its present mode decides how the new content is written.
  auto st = t.dir.stat(t.beneath);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits as well as the nine
  // permission bits, and drops the file type.
  if (st && S_ISREG(st->st_mode)) return t.dir.replaceFile(t.beneath, content, st->st_mode & 07777);
  // Only a missing file may go on to be created; any other stat failure is returned, so that it is
  // not mistaken for a new file.
  if (!st && st.error().err != ENOENT) return std::unexpected(st.error());
  return t.dir.createFile(t.beneath, content, 0644);
}

// Runs the command in a login shell in the run's directory and turns every outcome into text. Two
// limits apply: kBashCaptureLimit goes to the process runner, and kBashOutputLimit cuts what the
// model gets to see.
std::string runBash(const Call& c) {
  // Derived from the run's context, so the command ends at BashTimeout or when the run is
  // cancelled, whichever comes first.
  const core::Context limited = c.ctx.WithTimeout(c.tools.BashTimeout);
  core::Command cmd{.program = "bash",
                    .args = {"-lc", c.a.Command},
                    .dir = std::string(c.cwd),
                    .env = core::agentEnvironment(),
                    .clear_env = true,
                    .combine_output = true,
                    .stdin_data = std::string(),
                    .max_output = kBashCaptureLimit};
  auto res = core::runProcess(limited, std::move(cmd));
  if (!res) return "bash error: " + res.error().message();
  std::string output = core::trim(res->output);
  // The cancelled flag alone does not tell a timeout from a cancelled run. If the outer context is
  // still live, it was the time limit that ended the command.
  if (res->cancelled && !c.ctx.Done()) {
    std::string timedOut =
        "bash error: command timed out after " + core::formatDuration(c.tools.BashTimeout);
    if (output.empty()) return timedOut;
    // The notice is added after the cut, so long output cannot push it out.
    return cut(std::move(output), kBashOutputLimit) + "\n" + timedOut;
  }
  // A failing command that printed something returns just that output, without its exit status;
  // the status is described only when there is nothing else to show. A silent success returns an
  // empty string.
  if (res->ok() || !output.empty()) return cut(std::move(output), kBashOutputLimit);
  return "bash error: " + res->error().message();
}

std::string numberedLines(std::string_view content, std::int64_t start, std::int64_t end) {
  const std::vector<std::string> lines = core::split(content, "\n");
  const auto count = static_cast<std::int64_t>(lines.size());
  std::int64_t first = start > 0 ? start : 1;
  if (first > count) first = count;
  std::int64_t last = (end > 0 && end <= count) ? end : count;
  // Covers an end before the start, so at least the first line is shown.
  if (last < first) last = first;
  std::string out;
  for (std::int64_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out += fmt::format("{}: {}", i, lines[static_cast<std::size_t>(i - 1)]);
  }
  return out;
}

std::string readFileTool(const Call& c) {
  // A planner with a kernel reads through it, and the path goes there as the model wrote it.
  // Without a kernel, planning falls through to the ordinary read from disk.
  if (c.planning() && c.kernel() != nullptr) {
    OJson params{{"path", c.a.Path}};
    // Bounds that are zero or negative count as not given and are left out of the request.
    if (c.a.StartLine > 0) params["start_line"] = c.a.StartLine;
    if (c.a.EndLine > 0) params["end_line"] = c.a.EndLine;
    return localLLMKernelCall(c.ctx, c.kernel(), "read_file", core::JsonValue(std::move(params)));
  }
  auto target = scopedPath(c);
  if (!target) return target.error();
  auto content = target->dir.readAll(target->beneath);
  if (!content) return "read_file error: " + content.error().text;
  // Without bounds the text comes back as it is. A single bound is enough to switch to numbered
  // lines, whose numbers replace_lines then takes.
  if (c.a.StartLine <= 0 && c.a.EndLine <= 0) return cut(std::move(*content), kReadFileLimit);
  // The cut comes after numbering, so the prefixes use up part of the limit.
  return cut(numberedLines(*content, c.a.StartLine, c.a.EndLine), kReadFileLimit);
}

std::string writeFileTool(const Call& c) {
  auto target = scopedPath(c);
  if (!target) return target.error();
  // Parent directories come first because the file cannot be created without them. They remain if
  // the write then fails.
  if (auto made = target->dir.makeDirs(core::dirName(target->beneath), 0755); !made) {
    return "write_file mkdir error: " + made.error().text;
  }
  if (auto wrote = writeWhole(*target, c.a.Content); !wrote) {
    return "write_file error: " + wrote.error().text;
  }
  return fmt::format("wrote {} bytes to {}", c.a.Content.size(), target->shown);
}

std::string editFileTool(const Call& c) {
  auto target = scopedPath(c);
  if (!target) return target.error();
  auto content = target->dir.readAll(target->beneath);
  if (!content) return "edit_file read error: " + content.error().text;
  // An empty string is found at position 0 of any text, so without this check the call would
  // insert new_string at the top of the file.
  if (c.a.Old.empty()) return "edit_file error: old_string must not be empty";
  // Only the first match is replaced: in "a b a", changing "a" to "c" gives "c b a". The model has
  // to send a snippet long enough to be unique.
  const std::size_t at = content->find(c.a.Old);
  if (at == std::string::npos) {
    return "edit_file error: old_string not found; call read_file with start_line/end_line "
           "around the target lines, then retry with the exact snippet";
  }
  std::string edited = *content;
  edited.replace(at, c.a.Old.size(), c.a.New);
  // Reached when old_string and new_string are equal; the file is then left untouched and the
  // model is told.
  if (edited == *content) return "edit_file error: replacement made no change";
  if (auto wrote = writeWhole(*target, edited); !wrote) {
    return "edit_file write error: " + wrote.error().text;
  }
  return "edited " + target->shown;
}

std::string replaceLinesTool(const Call& c) {
  auto target = scopedPath(c);
  if (!target) return target.error();
  const std::int64_t start = c.a.StartLine;
  std::int64_t end = c.a.EndLine;
  // Both bounds must be given, unlike in read_file; these checks need no file, so they come before
  // the read.
  if (start <= 0 || end <= 0)
    return "replace_lines error: start_line and end_line must be positive";
  if (end < start) return "replace_lines error: end_line must be >= start_line";
  // The lines split from this text are views into it, so it must stay alive and unchanged until
  // replaceLineSpan has built the new text.
  auto content = target->dir.readAll(target->beneath);
  if (!content) return "replace_lines read error: " + content.error().text;
  // Unlike the coder kernel's edit, carriage returns stay as they are and a final line feed is
  // not a line of its own.
  std::vector<std::string_view> lines = runtime::splitLineFeeds(*content);
  const bool final_line_feed = content->ends_with('\n');
  // A text "a\nb\n" splits into "a", "b" and an empty piece. Dropping the last piece makes the
  // count 2, and the line feed is put back after the replacement.
  if (final_line_feed) lines.pop_back();
  const auto count = static_cast<std::int64_t>(lines.size());
  if (start > count + 1) {
    return fmt::format("replace_lines error: start_line {} beyond file length {}", start, count);
  }
  if (end > count) end = count;
  // The new content keeps its own final line feed as a separate piece: "x\n" counts as "x"
  // followed by an empty line, while "x" is one line.
  std::string text =
      runtime::replaceLineSpan(lines, start, end, runtime::splitLineFeeds(c.a.Content));
  if (final_line_feed) text += '\n';
  if (auto wrote = writeWhole(*target, text); !wrote) {
    return "replace_lines write error: " + wrote.error().text;
  }
  return fmt::format("replaced lines {}-{} in {}", start, end, target->shown);
}

// Arguments sent by the model are dropped; the kernel gets an empty object.
std::string kernelNoParams(const Call& c) {
  return localLLMKernelCall(c.ctx, c.kernel(), c.name(), core::JsonValue(OJson::object()));
}

// Forwards the path alone, so other members the model sent do not reach the kernel.
std::string kernelPath(const Call& c) {
  return localLLMKernelCall(c.ctx, c.kernel(), c.name(),
                            core::JsonValue(OJson{{"path", c.a.Path}}));
}

// Passes the arguments on as text because members such as kind, files_list or priority are not
// part of the decoded struct. The explicit string_view selects the overload that parses the text.
std::string kernelRaw(const Call& c) {
  return localLLMKernelCall(c.ctx, c.kernel(), c.name(),
                            std::string_view(c.call.Function.Arguments));
}

// Planner actions only mean something to a planner; other runs are told they were noted.
std::string plannerAction(const Call& c) {
  if (!c.planning()) return c.name() + " acknowledged";
  return kernelRaw(c);
}

using ToolFunc = std::string (*)(const Call&);

// Built on the first call and constant afterwards, so runs on several threads can share it. A tool
// added to a spec list needs an entry here, or its calls end as "unknown tool". The name read_file
// is in both spec lists, and one function serves both.
const std::map<std::string, ToolFunc, std::less<>>& toolTable() {
  static const std::map<std::string, ToolFunc, std::less<>> table = {
      {"bash", runBash},
      {"read_file", readFileTool},
      {"write_file", writeFileTool},
      {"edit_file", editFileTool},
      {"replace_lines", replaceLinesTool},
      {"list_design_docs", kernelNoParams},
      {"list_active_tasks", kernelNoParams},
      {"list_active_workstreams", kernelNoParams},
      {"read_loop_events", kernelNoParams},
      {"get_state_overview", kernelNoParams},
      {"list_repo_tree", kernelNoParams},
      {"list_candidate_files", kernelNoParams},
      {"clear_candidate_files", kernelNoParams},
      {"expand_tree_node", kernelPath},
      {"get_file_summary", kernelPath},
      {"add_candidate_file", kernelRaw},
      {"create_workstream", plannerAction},
      {"create_task", plannerAction},
      {"cancel_task", plannerAction},
      {"cancel_workstream", plannerAction},
      {"report_progress", plannerAction},
      {"no_action", plannerAction},
      {"submit_complete", plannerAction},
      {"submit_bool", plannerAction},
  };
  return table;
}

// Gives failures found on this side a JSON form, so that kernel tools answer in JSON whether or
// not the kernel was reached.
std::string errorObject(std::string message) {
  return core::encode(OJson{{"error", std::move(message)}});
}

std::string kernelReply(const core::Context& ctx, runtime::Kernel& kernel, std::string_view method,
                        core::JsonValue params) {
  runtime::Response resp =
      kernel.Handle(ctx, runtime::Request{.Method = std::string(method), .Params = params});
  // Success without a result still has to be valid JSON, hence the text null.
  if (resp.OK) return resp.Result.has_value() ? core::encode(*resp.Result) : "null";
  // A failed response may carry no error, and dereferencing it below would then be undefined.
  if (!resp.Error) return errorObject("kernel result marshal error: missing error");
  return core::encode(runtime::toJson(*resp.Error));
}

}  // namespace

// The flags decide only what the model is told about. localLLMExecuteTool does not consult them.
std::vector<localToolSpec> localLLMToolSpecs(bool includeBash, bool includeReadFile,
                                             bool includeWriteFile, bool includeEditFile,
                                             bool includeReplaceLines) {
  std::vector<localToolSpec> specs;
  if (includeBash) {
    specs.push_back(tool("bash", "Execute a bash command in the project directory.",
                         {str("command")}, {"command"}));
  }
  if (includeReadFile) {
    specs.push_back(tool("read_file",
                         "Read the contents of a file. Optionally provide start_line/end_line for "
                         "a targeted excerpt.",
                         {str("path"), integer("start_line"), integer("end_line")}, {"path"}));
  }
  if (includeWriteFile) {
    specs.push_back(tool("write_file", "Write content to a file, replacing the entire file.",
                         {str("path"), str("content")}, {"path", "content"}));
  }
  if (includeEditFile) {
    specs.push_back(tool(
        "edit_file", "Edit part of a text file by replacing one substring with another.",
        {str("path"), str("old_string"), str("new_string")}, {"path", "old_string", "new_string"}));
  }
  if (includeReplaceLines) {
    specs.push_back(
        tool("replace_lines",
             "Replace a line range in a text file using line numbers from read_file output.",
             {str("path"), integer("start_line"), integer("end_line"), str("content")},
             {"path", "start_line", "end_line", "content"}));
  }
  return specs;
}

std::vector<localToolSpec> localLLMPlannerToolSpecs() {
  localToolParam kind = str("kind");
  kind.Enum = {"existing", "new"};
  // Holds the ids that add_candidate_file hands out, so the model has to stage its files before it
  // can call create_task.
  localToolParam files = {.Name = "files_list", .Type = "array", .ItemsType = "integer"};
  localToolParam symbols = {.Name = "scope_symbols", .Type = "array", .ItemsType = "string"};
  return {
      tool("list_design_docs",
           "List the key design and objective documents loaded into the planner kernel.", {}, {}),
      tool("list_active_tasks",
           "List the active queued and running tasks from the planner kernel state.", {}, {}),
      tool("list_active_workstreams",
           "List the active non-terminal workstreams from the planner kernel state.", {}, {}),
      tool("read_loop_events",
           "Read the unread planning-cycle loop events loaded into the planner kernel.", {}, {}),
      tool("get_state_overview", "Return a compact summary of the planner kernel state.", {}, {}),
      tool("list_repo_tree", "List the root-level repo tree from the planner kernel.", {}, {}),
      tool("expand_tree_node", "Expand a directory node in the planner kernel repo tree.",
           {str("path")}, {"path"}),
      tool("get_file_summary", "Return the one-line planner summary for a file or directory path.",
           {str("path")}, {"path"}),
      tool("add_candidate_file",
           "Add one candidate file for later task scoping and receive its candidate id.",
           {str("path"), kind}, {"path", "kind"}),
      tool("list_candidate_files", "List the currently staged candidate files and their ids.", {},
           {}),
      tool("clear_candidate_files", "Clear the currently staged candidate files.", {}, {}),
      tool("read_file",
           "Read a file through the planner kernel. Optionally provide start_line/end_line.",
           {str("path"), integer("start_line"), integer("end_line")}, {"path"}),
      tool("create_workstream", "Stage a create_workstream planner action during completion.",
           {str("title"), str("goal"), str("branch_name"), str("parent_branch")},
           {"title", "goal", "branch_name", "parent_branch"}),
      tool("create_task",
           "Create a scoped planner task using staged candidate-file ids in files_list.",
           {str("title"), str("description"), integer("priority"), integer("workstream_id"),
            str("workstream"), files, symbols},
           {"title", "description", "priority", "files_list"}),
      tool("cancel_task", "Stage a cancel_task planner action during completion.",
           {integer("task_id")}, {"task_id"}),
      tool("cancel_workstream", "Stage a cancel_workstream planner action during completion.",
           {integer("workstream_id"), str("workstream")}, {}),
      tool("report_progress", "Stage a report_progress planner action during completion.",
           {integer("percent"), str("rationale")}, {"percent", "rationale"}),
      tool("no_action", "Stage a no_action planner action during completion.", {}, {}),
      tool("submit_complete",
           "Finish planner completion and return the staged planner action batch.",
           {str("summary")}, {"summary"}),
      tool("submit_bool",
           "Submit a boolean confirmation when the planner kernel explicitly asks for one.",
           {{.Name = "value", .Type = "boolean"}}, {"value"}),
  };
}

// One flat struct serves all tools, and planner calls pass through here as well. Whether a tool
// received the members it needs is not checked here; editFileTool and replaceLinesTool, for
// instance, test their own.
core::Result<localLLMToolArgs> decodeLocalLLMToolArgs(std::string_view text) {
  auto parsed = core::parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  localLLMToolArgs a;
  core::ObjectDecoder d(*parsed, "args");
  d.field("command", a.Command)
      .field("path", a.Path)
      .field("content", a.Content)
      .field("old_string", a.Old)
      .field("new_string", a.New)
      .field("start_line", a.StartLine)
      .field("end_line", a.EndLine);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return a;
}

// Works on the text alone and never touches the disk. The scope set and the paths checked against
// it both go through here, so "./a.txt" and "b/../a.txt" compare equal.
std::string normalizeToolPath(std::string_view cwd, std::string_view path) {
  if (core::isAbsPath(path)) return core::cleanPath(path);
  return core::cleanPath(core::joinPath(cwd, path));
}

bool localLLMToolContext::pathAllowed(std::string_view cwd, std::string_view path) const {
  // No list and an empty list both mean no restriction. Otherwise the match is exact: listing a
  // directory does not allow the files in it.
  if (!AllowedFiles || AllowedFiles->empty()) return true;
  return AllowedFiles->contains(normalizeToolPath(cwd, path));
}

localLLMToolContext newLocalLLMToolContext(std::string_view cwd,
                                           const std::vector<std::string>& scopeFiles) {
  localLLMToolContext out;
  std::set<std::string, std::less<>> allowed;
  for (const auto& file : scopeFiles) {
    // A blank entry would make the set non-empty and so turn "no restriction" into a refusal of
    // every file not listed.
    if (core::trimView(file).empty()) continue;
    allowed.insert(normalizeToolPath(cwd, file));
  }
  // Left unset when nothing usable was listed, which pathAllowed reads as no restriction.
  if (!allowed.empty()) out.AllowedFiles = std::move(allowed);
  return out;
}

std::string localLLMKernelCall(const core::Context& ctx, runtime::Kernel* kernel,
                               std::string_view method, const core::JsonValue& params) {
  if (kernel == nullptr) return errorObject("planner kernel is unavailable");
  return kernelReply(ctx, *kernel, method, params);
}

std::string localLLMKernelCall(const core::Context& ctx, runtime::Kernel* kernel,
                               std::string_view method, std::string_view rawParams) {
  if (kernel == nullptr) return errorObject("planner kernel is unavailable");
  // Models may send no arguments at all; blank text becomes default parameters instead of a parse
  // error.
  if (core::trimView(rawParams).empty()) return kernelReply(ctx, *kernel, method, {});
  auto parsed = core::parseJson(rawParams);
  // Malformed text is answered here, and the kernel never sees the call.
  if (!parsed) return errorObject("kernel params marshal error: " + parsed.error().message());
  return kernelReply(ctx, *kernel, method, core::JsonValue(std::move(*parsed)));
}

std::string localLLMExecuteTool(const core::Context& ctx, std::string_view cwd,
                                const localLLMToolContext& toolContext, const localToolCall& call) {
  // Decoding comes before the lookup, so broken JSON is reported as such even when the tool name
  // is unknown too.
  auto decoded = decodeLocalLLMToolArgs(call.Function.Arguments);
  if (!decoded) return "tool argument parse error: " + decoded.error().message();
  const auto& table = toolTable();
  auto it = table.find(call.Function.Name);
  if (it == table.end()) return "unknown tool: " + call.Function.Name;
  // The Call refers to the decoded arguments held in this function, which outlive the call because
  // the tool runs to its end before the return.
  return it->second(
      Call{.ctx = ctx, .cwd = cwd, .tools = toolContext, .call = call, .a = *decoded});
}

}  // namespace vexa::engines::local_llm
