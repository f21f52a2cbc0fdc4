/*
 * Pins what the tool catalogues promise: the names and their order, the exact encoding of chosen
 * tools, the shape rules for listed schemas, and a kernel method behind each role's tools. The
 * first two tests compare against literals, so a reworded description or a moved key fails there
 * and the literal has to change with it. The last two walk whole catalogues, so a newly added tool
 * comes under them with no edit here. Only the last test builds real kernels, over a temporary
 * home and source tree.
 */
#include "bridge/mcp_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "runtime/coder/coder_kernel.h"
#include "runtime/planner/planner_kernel.h"
#include "runtime/reviewer/reviewer_kernel.h"
#include "tests/support/test_env.h"

namespace vexa::bridge {
namespace {

using ::testing::ElementsAreArray;

// Keeps catalogue order and any duplicates, so a comparison with ElementsAreArray checks order and
// length as well as content.
std::vector<std::string> names(const std::vector<mcpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// The result refers into the given vector, so that vector has to outlive its use. The first match
// wins.
const mcpTool& find(const std::vector<mcpTool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.name == name) return t;
  }
  // A function that returns a reference cannot use a fatal assertion. A miss therefore records a
  // failure and hands back this shared empty tool, and the caller's own comparison still runs.
  static const mcpTool none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

TEST(MCPToolCatalogues, ListTheKernelMethodsInOrder) {
  const std::vector<std::string> memory = {"add_note", "annotate_tool_call", "search_memory"};
  // Builds the expected list as the three memory names followed by the role's own, each call
  // starting from a fresh copy. For the coder that is 3 + 14 = 17 names, for the planner 3 + 20 =
  // 23.
  auto with_memory = [&](std::vector<std::string> own) {
    std::vector<std::string> all = memory;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  EXPECT_THAT(names(baseKernelMemoryMCPTools()), ElementsAreArray(memory));
  EXPECT_THAT(names(coderKernelMCPTools()),
              ElementsAreArray(with_memory(
                  {"list_scope", "file_info", "list_dir", "grep_repo", "read_file", "read_diff",
                   "replace_lines", "insert_lines", "delete_lines", "create_file", "delete_file",
                   "move_file", "delete_empty_dir", "submit_complete"})));
  EXPECT_THAT(names(plannerKernelMCPTools()),
              ElementsAreArray(with_memory(
                  {"get_state_overview",      "list_design_docs",     "list_active_tasks",
                   "list_active_workstreams", "read_loop_events",     "list_repo_tree",
                   "expand_tree_node",        "get_file_summary",     "read_file",
                   "add_candidate_file",      "list_candidate_files", "clear_candidate_files",
                   "create_workstream",       "create_task",          "cancel_task",
                   "cancel_workstream",       "report_progress",      "no_action",
                   "submit_complete",         "submit_bool"})));
  EXPECT_THAT(names(reviewerKernelMCPTools()), ElementsAreArray(with_memory({"submit_complete"})));
  // The agent-actions catalogue has no memory tools in front, so its expected list is written
  // without the helper.
  EXPECT_THAT(names(agentActionsMCPTools()), ElementsAreArray({"submit_complete"}));
}

// Compares encoded text rather than parsed JSON, so the order of keys counts too: name,
// description, inputSchema outside, ascending keys inside the schema. The required array is the
// exception, as it keeps the order in which the arguments were listed: replace_lines has
// properties content, end_line, path, start_line but requires path, start_line, end_line, content.
TEST(MCPToolCatalogues, Schemas) {
  struct Case {
    const char* name;
    std::vector<mcpTool> catalogue;
    std::string tool;
    std::string want;  // the tool's encoding
  };
  // Each row stands for one shape of schema. A row carries its catalogue as well as the tool name
  // because submit_complete occurs in several catalogues with different arguments.
  const Case cases[] = {
      {"optional arguments only: no required", coderKernelMCPTools(), "read_diff",
       R"({"name":"read_diff","description":"Read the current git diff, optionally restricted to paths. Default and maximum 24576 bytes.","inputSchema":{"additionalProperties":false,"properties":{"max_bytes":{"type":"integer"},"paths":{"items":{"type":"string"},"type":"array"}},"type":"object"}})"},
      {"required in the order listed", coderKernelMCPTools(), "replace_lines",
       R"({"name":"replace_lines","description":"Replace a scoped file line range. Replacement content maximum 65536 bytes.","inputSchema":{"additionalProperties":false,"properties":{"content":{"type":"string"},"end_line":{"type":"integer"},"path":{"type":"string"},"start_line":{"type":"integer"}},"required":["path","start_line","end_line","content"],"type":"object"}})"},
      {"enum", coderKernelMCPTools(), "submit_complete",
       R"({"name":"submit_complete","description":"Finish coder work. Use status=done with commit_message, or status=failed with an actionable summary.","inputSchema":{"additionalProperties":false,"properties":{"commit_message":{"type":"string"},"status":{"enum":["done","failed"],"type":"string"},"summary":{"type":"string"}},"required":["status","summary"],"type":"object"}})"},
      {"open schema", plannerKernelMCPTools(), "create_task",
       R"({"name":"create_task","description":"Create a scoped planner task using candidate-file ids in files_list.","inputSchema":{"additionalProperties":true,"type":"object"}})"},
      {"no arguments", plannerKernelMCPTools(), "no_action",
       R"({"name":"no_action","description":"Stage a no_action planner action.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}})"},
      {"shared path and range", plannerKernelMCPTools(), "expand_tree_node",
       R"({"name":"expand_tree_node","description":"Expand one repo tree node and return its children.","inputSchema":{"additionalProperties":false,"properties":{"end_line":{"type":"integer"},"path":{"type":"string"},"start_line":{"type":"integer"}},"required":["path"],"type":"object"}})"},
      {"boolean", plannerKernelMCPTools(), "submit_bool",
       R"({"name":"submit_bool","description":"Submit a boolean confirmation when the planner kernel explicitly asks for one.","inputSchema":{"additionalProperties":false,"properties":{"value":{"type":"boolean"}},"required":["value"],"type":"object"}})"},
      {"reviewer verdicts", reviewerKernelMCPTools(), "submit_complete", R"({"name":"submit_complete","description":"Finish reviewer work with a verdict and concise reason.","inputSchema":{"additionalProperties":false,"properties":{"reason":{"type":"string"},"summary":{"type":"string"},"verdict":{"enum":["APPROVED","REJECTED","NEEDS_REWORK","OBSOLETE"],"type":"string"}},"required":["verdict"],"type":"object"}})"},
      {"memory search", coderKernelMCPTools(), "search_memory",
       R"({"name":"search_memory","description":"Search durable kernel memory newest-first. Memory tool calls are not recorded in tool-call history.","inputSchema":{"additionalProperties":false,"properties":{"kind":{"enum":["note","annotation","tool_call"],"type":"string"},"limit":{"type":"integer"},"offset":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"}})"},
      {"agent-actions", agentActionsMCPTools(), "submit_complete",
       R"({"name":"submit_complete","description":"Terminal completion tool for coder and reviewer roles.","inputSchema":{"additionalProperties":false,"properties":{"details":{"type":"string"},"reason":{"type":"string"},"result":{"type":"string"},"summary":{"type":"string"},"verdict":{"type":"string"}},"type":"object"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference from find points into the row's own catalogue, which lives as long as the
    // table.
    EXPECT_EQ(core::encode(toJson(find(c.catalogue, c.tool))), c.want);
  }
  // These planner tools share one schema. The expand_tree_node row above fixes its exact text, so
  // equality with it fixes get_file_summary and read_file as well.
  auto planner = plannerKernelMCPTools();
  EXPECT_EQ(find(planner, "get_file_summary").inputSchema.text(),
            find(planner, "expand_tree_node").inputSchema.text());
  EXPECT_EQ(find(planner, "read_file").inputSchema.text(),
            find(planner, "expand_tree_node").inputSchema.text());
}

TEST(MCPToolCatalogues, EverySchemaIsWellFormed) {
  for (const auto& catalogue : {plannerKernelMCPTools(), coderKernelMCPTools(),
                                reviewerKernelMCPTools(), agentActionsMCPTools()}) {
    // Started anew for each catalogue: the same name may occur in two of them, as submit_complete
    // does, but not twice in one, since a call is told apart by name alone.
    std::set<std::string> seen;
    for (const mcpTool& tool : catalogue) {
      SCOPED_TRACE(tool.name);
      EXPECT_TRUE(seen.insert(tool.name).second) << "duplicate tool";
      EXPECT_FALSE(tool.description.empty());
      const core::OJson& s = *tool.inputSchema;
      // Fatal, unlike the checks around it, because the lookups by key below need an object.
      ASSERT_TRUE(s.is_object());
      EXPECT_EQ(s["type"], "object");
      // An open schema consists of type and additionalProperties alone, so its size is 2 and there
      // are no properties for the later checks to look at.
      if (s["additionalProperties"] == true) {
        EXPECT_EQ(s.size(), 2u) << "an open schema has nothing else";
        continue;
      }
      EXPECT_EQ(s["additionalProperties"], false);
      ASSERT_TRUE(s["properties"].is_object());
      // A tool without mandatory arguments leaves the key out instead of listing an empty array.
      // Each required name must also be a declared property: with additionalProperties false, an
      // undeclared one could never be supplied and no call would satisfy the schema.
      if (s.contains("required")) {
        EXPECT_FALSE(s["required"].empty());
        for (const auto& r : s["required"])
          EXPECT_TRUE(s["properties"].contains(r.get<std::string>()));
      }
    }
  }
}

// Every tool a bridge lists reaches a method of its role's kernel.
TEST(MCPToolCatalogues, EveryToolIsAMethodOfItsKernel) {
  // The home directory is declared before the environment override, so the override is destroyed
  // first. HOME is set before the kernels are built, so what they derive from it falls inside the
  // temporary directory.
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path());
  std::string root = home.path() + "/tree";
  (void)home.file("tree/a.txt", "a\n");
  auto coder = runtime::NewCoderKernel({.RootDir = root});
  auto reviewer = runtime::NewReviewerKernel({.RootDir = root});
  auto planner = runtime::NewPlannerKernel(core::Context(), {.RootDir = root});
  // Stops here if a kernel could not be built, since the table below dereferences all three
  // results.
  ASSERT_TRUE(coder && reviewer && planner);
  struct Case {
    const char* role;
    // Not owned: the kernels belong to the results above, which outlive the table.
    runtime::Kernel* kernel;
    std::vector<mcpTool> tools;
  };
  const Case cases[] = {
      {"coder", coder->get(), coderKernelMCPTools()},
      {"reviewer", reviewer->get(), reviewerKernelMCPTools()},
      {"planner", planner->get(), plannerKernelMCPTools()},
  };
  for (const auto& c : cases) {
    for (const mcpTool& tool : c.tools) {
      SCOPED_TRACE(std::string(c.role) + " " + tool.name);
      // No arguments are passed, so a tool may well fail over what is missing, and that is
      // accepted. Only the code unknown_method shows that the name reached no method. One kernel
      // per role takes its calls in catalogue order, so state left by one call is there for the
      // next.
      runtime::Response r = c.kernel->Handle(core::Context(), {.Method = tool.name, .Params = {}});
      if (!r.OK) {
        EXPECT_NE(r.Error->Code, "unknown_method");
      }
    }
  }
}

}  // namespace
}  // namespace vexa::bridge
