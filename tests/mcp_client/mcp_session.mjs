// Runs MCP sessions against `vexa mcp-stdio` with the official MCP client SDK and prints what
// the servers answered as one JSON object, for the C++ test to check.
//
// Usage: node mcp_session.mjs '<plan>'
//   plan: {"binary": path of vexa, "env": {...}, "sessions": [{"target": "coder-kernel",
//          "calls": [{"name": "read_file", "arguments": {...}}, ...]}, ...]}
// Output: {"sessions": [{"server": serverInfo, "tools": [names], "results": [CallToolResult or
//          {"rpcError": {"code", "message"}}]}]}
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(process.argv[2]);
const out = { sessions: [] };

for (const session of plan.sessions) {
  const transport = new StdioClientTransport({
    command: plan.binary,
    args: ["mcp-stdio", session.target],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...plan.env },
    stderr: "inherit",
  });
  const client = new Client({ name: "vexa-bridge-test", version: "1.0.0" });
  await client.connect(transport);
  const record = { server: client.getServerVersion(), tools: [], results: [] };
  const listed = await client.listTools();
  record.tools = listed.tools.map((t) => t.name);
  for (const call of session.calls ?? []) {
    try {
      record.results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
    } catch (err) {
      record.results.push({ rpcError: { code: err.code, message: err.message } });
    }
  }
  await client.close();
  out.sessions.push(record);
}

process.stdout.write(JSON.stringify(out) + "\n");
