// The MCP tool catalogues the kernel bridges list: each role's tools with the descriptions
// the agent reads and the JSON Schemas of their arguments. A tool's name is also the kernel
// method a call of it runs. Every catalogue starts with the three memory tools.
//   for (const mcpTool& t : coderKernelMCPTools()) ...   // 17 tools, add_note first
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "runtime/kernel/kernel_protocol.h"

namespace vexa::bridge {

struct mcpTool {
  std::string name;
  std::string description;         // left out of the encoding when empty
  runtime::JsonValue inputSchema;  // a JSON Schema object, keys in ascending order
};

// {"name":..., "description":..., "inputSchema":...}
[[nodiscard]] core::OJson toJson(const mcpTool& tool);

[[nodiscard]] std::vector<mcpTool> baseKernelMemoryMCPTools();
[[nodiscard]] std::vector<mcpTool> plannerKernelMCPTools();   // 23 tools
[[nodiscard]] std::vector<mcpTool> coderKernelMCPTools();     // 17 tools
[[nodiscard]] std::vector<mcpTool> reviewerKernelMCPTools();  // 4 tools
// The single submit_complete tool of the stand-alone agent-actions server.
[[nodiscard]] std::vector<mcpTool> agentActionsMCPTools();

}  // namespace vexa::bridge
