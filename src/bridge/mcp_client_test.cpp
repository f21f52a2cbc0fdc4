// A real MCP client (the official SDK, run by Node) drives `vexa mcp-stdio` while this process
// hosts a coder kernel behind a kernel IPC socket, as the worker does for an agent run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "core/files.h"
#include "core/json.h"
#include "core/subprocess.h"
#include "tests/support/test_env.h"
#include "tests/support/test_kernel.h"

namespace vexa::bridge {
namespace {

using core::OJson;

// Built from the source directory fixed at compile time, so the test does not depend on where it
// is started.
const std::string kClientDir = std::string(VEXA_SOURCE_DIR) + "/tests/mcp_client";

// One script run plays two sessions, one per bridge target. The coder calls travel from Node
// through the bridge process and the socket to the harness held here, so their effects can be
// checked both in the client's output and directly on the harness and the worktree.
TEST(MCPClientSDK, DrivesTheCoderBridgeAndAgentActions) {
  ASSERT_TRUE(core::lookPath("node").has_value()) << "node is not installed";
  ASSERT_TRUE(core::pathExists(kClientDir + "/node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the MCP client SDK is missing: run scripts/install-deps.sh";

  testing::CoderTask task;
  // The id must equal VT_KERNEL_ID in the plan below, since the bridge sends that id with each
  // call to name the kernel.
  auto harness =
      newAgentHarnessFromState(core::Context(), "acme-task-7-code", "code", task.statePath, "");
  ASSERT_TRUE(harness.has_value()) << harness.error().message();
  auto server = newKernelIPCServer({.dir = task.tmp.path() + "/ipc"});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE((*server)->Register(*harness).has_value());
  // Serving needs its own thread because this one blocks in runProcess until the client is done;
  // the kernel is registered before that.
  testing::ServeThread serving(**server);

  // The order of calls matters: the read comes before the edit and so still sees "hello", and the
  // completion comes last. The agent-actions session gets the same environment but answers without
  // a kernel.
  OJson plan = {
      {"binary", VEXA_BINARY_PATH},
      {"env",
       {{"VT_KERNEL_BRIDGE_SOCKET", (*server)->socketPath()},
        {"VT_KERNEL_ID", "acme-task-7-code"}}},
      {"sessions",
       OJson::array(
           {{{"target", "coder-kernel"},
             {"calls",
              OJson::array({
                  {{"name", "read_file"},
                   {"arguments", {{"path", "hello.txt"}, {"start_line", 1}, {"end_line", 2}}}},
                  {{"name", "replace_lines"},
                   {"arguments",
                    {{"path", "hello.txt"},
                     {"start_line", 1},
                     {"end_line", 1},
                     {"content", "bonjour"}}}},
                  {{"name", "replace_lines"},
                   {"arguments",
                    {{"path", "secret.txt"},
                     {"start_line", 1},
                     {"end_line", 1},
                     {"content", "x"}}}},
                  {{"name", "list_dir"}, {"arguments", {{"path", "."}}}},
                  {{"name", "submit_complete"},
                   {"arguments",
                    {{"status", "done"}, {"summary", "greeted"}, {"commit_message", "Greet"}}}},
              })}},
            {{"target", "agent-actions"},
             {"calls", OJson::array({{{"name", "submit_complete"},
                                      {"arguments", {{"summary", " ok "}, {"verdict", 3}}}}})}}})},
  };
  core::Context ctx;
  // The timeout ends a session that hangs. Error output is kept apart because standard output must
  // parse as a single JSON document.
  auto run =
      core::runProcess(ctx.WithTimeout(std::chrono::seconds(120)),
                       core::Command{.program = "node",
                                     .args = {kClientDir + "/mcp_session.mjs", core::encode(plan)},
                                     .combine_output = false});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->error_output;
  auto out = core::parseJson(run->output);
  ASSERT_TRUE(out.has_value()) << run->output;
  const OJson& coder = (*out)["sessions"][0];
  const OJson& actions = (*out)["sessions"][1];

  EXPECT_EQ(coder["server"]["name"], "coder-kernel");
  ASSERT_EQ(coder["tools"].size(), 17u);
  EXPECT_EQ(coder["tools"].front(), "add_note");
  EXPECT_EQ(coder["tools"][1], "annotate_tool_call");
  EXPECT_EQ(coder["tools"][2], "search_memory");
  EXPECT_EQ(coder["tools"].back(), "submit_complete");

  const OJson& results = coder["results"];
  ASSERT_EQ(results.size(), 5u) << results.dump();
  // A successful answer carries no isError member at all, hence the default of false.
  const OJson& read = results[0];
  EXPECT_FALSE(read.value("isError", false));
  EXPECT_EQ(read["structuredContent"]["lines"],
            OJson::parse(R"([{"line":1,"text":"hello"},{"line":2,"text":"world"}])"));
  EXPECT_EQ(read["content"][0]["type"], "text");
  // The text block repeats the structured result as encoded JSON, for clients that read text only.
  EXPECT_EQ(OJson::parse(read["content"][0]["text"].get<std::string>()), read["structuredContent"]);

  EXPECT_FALSE(results[1].value("isError", false)) << results[1].dump();
  // The kernel's refusal comes back as a tool result flagged as an error.
  EXPECT_EQ(results[2]["isError"], true);
  // Structured content is attached to successful answers only; a refusal has just its message.
  EXPECT_FALSE(results[2].contains("structuredContent"));
  EXPECT_FALSE(results[2]["content"][0]["text"].get<std::string>().empty());
  EXPECT_FALSE(results[3].value("isError", false)) << results[3].dump();
  EXPECT_FALSE(results[4].value("isError", false)) << results[4].dump();

  auto hello = core::readFile(task.worktree + "/hello.txt");
  EXPECT_EQ(hello.value_or(""), "bonjour\nworld\n");
  EXPECT_EQ(core::readFile(task.worktree + "/secret.txt").value_or(""), "keep out\n");
  auto completion = (*harness)->completion();
  // Comparing text and presence as a pair makes a missing completion fail with a readable
  // difference instead of dereferencing an empty optional.
  EXPECT_EQ(std::make_pair(completion ? completionText(*completion) : "", completion.has_value()),
            std::make_pair(std::string("ACTION:{\"status\":\"done\",\"summary\":\"greeted\","
                                       "\"commit_message\":\"Greet\"}\ngreeted"),
                           true));

  EXPECT_EQ(actions["server"]["name"], "agent-actions");
  EXPECT_EQ(actions["tools"], OJson::array({"submit_complete"}));
  // The bridge turns each argument into trimmed text: " ok " becomes "ok", the number 3 becomes
  // "3", and the absent details, reason and result become empty strings.
  EXPECT_EQ(
      actions["results"][0]["structuredContent"],
      OJson::parse(
          R"({"accepted":true,"details":"","reason":"","result":"","summary":"ok","verdict":"3"})"));
}

}  // namespace
}  // namespace vexa::bridge
