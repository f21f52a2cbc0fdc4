/*
 * Builds the tool catalogues that the MCP servers offer, one vector per role, each tool with a
 * name, a description and a JSON schema for its arguments. The kernel roles start from the same
 * memory tools and append their own, while the agent-actions list stands alone. Schemas are put
 * together from short argument lists by schema(), or left open where the kernel does the checking,
 * and toJson turns a tool into its wire form. Nothing here runs a tool or checks a call, so a
 * limit or default named in a description is only text for the agent.
 */
#include "bridge/mcp_tools.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace vexa::bridge {
namespace {

using core::Json;

// Entries are filled by position, so the field order matters: to give values without making the
// argument required, false must be written out, as for kind in search_memory. The pointers are
// kept only while a schema is built, and the lists here pass string literals.
struct Arg {
  const char* name;
  const char* type;  // "string", "integer", "boolean" or "array" (of strings)
  bool required = false;
  std::vector<const char*> values = {};  // the enum, when the argument has fixed values
};

// Stands in the third position of an Arg, where a bare true would say little.
constexpr bool kReq = true;

// A closed schema: exactly the listed arguments, the required ones in the order given.
Json schema(std::initializer_list<Arg> args) {
  // Starts as an object, not null, so that schema({}) still gives "properties": {}. As an example,
  // {{"note", "string", kReq}, {"tool_call_id", "integer"}} gives two properties,
  // "additionalProperties": false and "required": ["note"].
  Json properties = Json::object();
  Json required = Json::array();
  for (const Arg& a : args) {
    Json p = {{"type", a.type}};
    // Compared as a string_view because == on two char pointers would compare addresses, not text.
    // Arrays are described as lists of strings; another element type would need a further field in
    // Arg.
    if (std::string_view(a.type) == "array") p["items"] = {{"type", "string"}};
    if (!a.values.empty()) {
      p["enum"] = Json::array();
      for (const char* v : a.values) p["enum"].push_back(v);
    }
    // Each name must appear once per list: a repeated one would replace the earlier property but
    // enter required twice.
    properties[a.name] = std::move(p);
    if (a.required) required.push_back(a.name);
  }
  Json out = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // Without required arguments the member is left out instead of being written as an empty list.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// Arguments the kernel checks itself.
Json openSchema() { return {{"type", "object"}, {"additionalProperties", true}}; }

// Sets inputSchema for every tool made here, which toJson depends on.
mcpTool tool(const char* name, const char* description, const Json& input_schema) {
  return mcpTool{.name = name, .description = description, .inputSchema = input_schema};
}

}  // namespace

// The members go out in the order they are set: name, description, inputSchema. inputSchema must
// hold a schema, since it is dereferenced directly; an empty description is left out.
core::OJson toJson(const mcpTool& tool) {
  core::OJson out = core::OJson::object();
  out["name"] = tool.name;
  if (!tool.description.empty()) out["description"] = tool.description;
  out["inputSchema"] = *tool.inputSchema;
  return out;
}

// Gives a new vector on each call, so the roles can append to their copy without affecting one
// another. A tool added here appears in all three kernel catalogues.
std::vector<mcpTool> baseKernelMemoryMCPTools() {
  // The meaning of tool_call_id (0 for the latest call, -1 for the previous one) stands only in
  // the description; the schema merely says integer. If the behaviour changes, the text must
  // change with it.
  return {
      tool("add_note",
           "Persist a durable learning across context windows. Text is capped and may be "
           "truncated with warnings.",
           schema({{"text", "string", kReq}})),
      tool("annotate_tool_call",
           "Attach a durable semantic note to a non-memory kernel tool call. tool_call_id "
           "defaults to 0; 0 means latest call, -1 previous, positive ids are absolute.",
           schema({{"note", "string", kReq}, {"tool_call_id", "integer"}})),
      tool("search_memory",
           "Search durable kernel memory newest-first. Memory tool calls are not recorded in "
           "tool-call history.",
           schema({{"query", "string", kReq},
                   {"kind", "string", false, {"note", "annotation", "tool_call"}},
                   {"limit", "integer"},
                   {"offset", "integer"}})),
  };
}

// Gives 23 tools, the 3 memory tools followed by 20 of the planner's own. The create, cancel and
// report_progress tools have open schemas, so a wrong argument there is for the kernel to refuse,
// while the others list their arguments exactly.
std::vector<mcpTool> plannerKernelMCPTools() {
  // Closed as well: a tool using it declares that it takes no arguments at all, which differs from
  // openSchema(), where anything may be sent.
  const Json none = schema({});
  // expand_tree_node, get_file_summary and read_file share one schema.
  const Json path_range =
      schema({{"path", "string", kReq}, {"start_line", "integer"}, {"end_line", "integer"}});
  std::vector<mcpTool> tools = baseKernelMemoryMCPTools();
  std::vector<mcpTool> own = {
      tool("get_state_overview", "Return a compact summary of the planner kernel state.", none),
      tool("list_design_docs", "List the planner design docs loaded into state.", none),
      tool("list_active_tasks", "List active queued and running tasks.", none),
      tool("list_active_workstreams", "List active workstreams.", none),
      tool("read_loop_events",
           "Read the unread planning-cycle loop events loaded into the planner kernel.", none),
      tool("list_repo_tree", "Return the root repo tree node.", none),
      tool("expand_tree_node", "Expand one repo tree node and return its children.", path_range),
      tool("get_file_summary", "Read the one-line summary for a file or directory.", path_range),
      tool("read_file",
           "Read a file through the planner kernel. Optionally include start_line/end_line.",
           path_range),
      tool("add_candidate_file",
           "Add one candidate file for later task scoping and return its candidate id.",
           schema({{"path", "string", kReq}, {"kind", "string", kReq, {"existing", "new"}}})),
      tool("list_candidate_files", "List the currently staged candidate files and their ids.",
           none),
      tool("clear_candidate_files", "Clear the currently staged candidate files.", none),
      tool("create_workstream",
           "Create a planner workstream when workstreams are enabled for the project.",
           openSchema()),
      tool("create_task", "Create a scoped planner task using candidate-file ids in files_list.",
           openSchema()),
      tool("cancel_task", "Stage a cancel_task planner action.", openSchema()),
      tool("cancel_workstream", "Stage a cancel_workstream planner action.", openSchema()),
      tool("report_progress", "Stage a report_progress planner action.", openSchema()),
      tool("no_action", "Stage a no_action planner action.", none),
      tool("submit_complete",
           "Finish planner completion and return the staged planner action batch.",
           schema({{"summary", "string", kReq}})),
      tool("submit_bool",
           "Submit a boolean confirmation when the planner kernel explicitly asks for one.",
           schema({{"value", "boolean", kReq}})),
  };
  // Appending keeps the memory tools at the front of the list, as in the other kernel roles.
  tools.insert(tools.end(), own.begin(), own.end());
  return tools;
}

// Gives 17 tools, 14 of them the coder's own, all with closed schemas. read_file shares its name
// with a planner tool but not its rules: here both line numbers are required, there they are
// optional. A schema must therefore be looked up by role and not by tool name alone.
std::vector<mcpTool> coderKernelMCPTools() {
  std::vector<mcpTool> tools = baseKernelMemoryMCPTools();
  // Bounds such as 200 entries, 220 lines or 65536 bytes appear in the descriptions alone. The
  // same goes for commit_message in submit_complete: it is wanted only with status=done, which a
  // flat argument list cannot express, so the schema leaves it optional.
  std::vector<mcpTool> own = {
      tool("list_scope", "Return the task scope, branch, worktree, and remaining IO budget.",
           schema({})),
      tool("file_info",
           "Return bounded metadata for one path, including text_readable and VNTRL_SUMMARY "
           "when present.",
           schema({{"path", "string", kReq}})),
      tool("list_dir", "List a directory with bounded entries. Default 80 entries; maximum 200.",
           schema({{"path", "string", kReq}, {"max_entries", "integer"}})),
      tool("grep_repo",
           "Run bounded rg over the repo or selected paths. Default and maximum 80 matches.",
           schema({{"pattern", "string", kReq}, {"paths", "array"}, {"max_matches", "integer"}})),
      tool("read_file",
           "Read a bounded line range from a text file. Requires start_line and end_line; "
           "maximum 220 lines per call.",
           schema({{"path", "string", kReq},
                   {"start_line", "integer", kReq},
                   {"end_line", "integer", kReq}})),
      tool("read_diff",
           "Read the current git diff, optionally restricted to paths. Default and maximum "
           "24576 bytes.",
           schema({{"paths", "array"}, {"max_bytes", "integer"}})),
      tool("replace_lines",
           "Replace a scoped file line range. Replacement content maximum 65536 bytes.",
           schema({{"path", "string", kReq},
                   {"start_line", "integer", kReq},
                   {"end_line", "integer", kReq},
                   {"content", "string", kReq}})),
      tool("insert_lines",
           "Insert content after one line in a scoped file. Inserted content maximum 65536 "
           "bytes.",
           schema({{"path", "string", kReq},
                   {"after_line", "integer", kReq},
                   {"content", "string", kReq}})),
      tool("delete_lines", "Delete a scoped file line range.",
           schema({{"path", "string", kReq},
                   {"start_line", "integer", kReq},
                   {"end_line", "integer", kReq}})),
      tool("create_file", "Create a file explicitly scoped as new/create.",
           schema({{"path", "string", kReq}, {"content", "string", kReq}})),
      tool("delete_file", "Delete a file explicitly scoped for delete.",
           schema({{"path", "string", kReq}})),
      tool("move_file", "Move a file explicitly scoped as a matching move.",
           schema({{"from", "string", kReq}, {"to", "string", kReq}})),
      tool("delete_empty_dir", "Delete a directory explicitly scoped for delete_empty.",
           schema({{"path", "string", kReq}})),
      tool("submit_complete",
           "Finish coder work. Use status=done with commit_message, or status=failed with an "
           "actionable summary.",
           schema({{"status", "string", kReq, {"done", "failed"}},
                   {"summary", "string", kReq},
                   {"commit_message", "string"}})),
  };
  tools.insert(tools.end(), own.begin(), own.end());
  return tools;
}

// Only verdict is required, and it must be one of four fixed values; summary and reason may be
// left out.
std::vector<mcpTool> reviewerKernelMCPTools() {
  std::vector<mcpTool> tools = baseKernelMemoryMCPTools();
  tools.push_back(tool(
      "submit_complete", "Finish reviewer work with a verdict and concise reason.",
      schema({{"verdict", "string", kReq, {"APPROVED", "REJECTED", "NEEDS_REWORK", "OBSOLETE"}},
              {"summary", "string"},
              {"reason", "string"}})));
  return tools;
}

// All five arguments are optional, so an empty object fits the schema. Unlike the reviewer's tool,
// verdict has no fixed values here. The memory tools are not included.
std::vector<mcpTool> agentActionsMCPTools() {
  return {tool("submit_complete", "Terminal completion tool for coder and reviewer roles.",
               schema({{"summary", "string"},
                       {"verdict", "string"},
                       {"reason", "string"},
                       {"result", "string"},
                       {"details", "string"}}))};
}

}  // namespace vexa::bridge
