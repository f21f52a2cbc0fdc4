/*
 * Checks the scripted model by sending it conversations as a client would, and the parsing of
 * new-task bodies by parseNewTask. Since the script's position comes from the messages alone, each
 * row spells out the whole history up to the turn under test, and no row depends on another.
 * Further tests split a streamed reply back into its events and try bodies that must be refused.
 */
#include "tools/devserver/scripted_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/devserver/dev_server.h"

namespace vexa::devserver {
namespace {

using nlohmann::json;

// A tool offer in the shape findTool looks through; the script reads only the name, so the
// parameters stay empty.
json tool(const std::string& name) {
  return {{"type", "function"}, {"function", {{"name", name}, {"parameters", json::object()}}}};
}

// An earlier assistant turn with one tool call. Each one in a history moves the script on by one
// step; its empty arguments do not matter, as only the name is looked at.
json toolCallTurn(const std::string& name) {
  return {{"role", "assistant"},
          {"content", ""},
          {"tool_calls", json::array({{{"id", "c"},
                                       {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", "{}"}}}}})}};
}

TEST(ScriptedModelReply, FollowsTheScriptOfEachStage) {
  // The second line is there to show that only the first one reaches the file content and the
  // summary.
  const json user{{"role", "user"}, {"content", "Add a greeting\nmore text"}};
  const json toolResult{{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c"}};
  // No submit_complete here, so this stage has to end with its summary as JSON text; agentTools
  // below offers it and ends with a call instead.
  const json codeTools = json::array({tool("bash"), tool("read_file"), tool("write_file")});
  // Prefixed names check both that the tools are recognized and that the reply calls them with the
  // prefix kept.
  const json agentTools =
      json::array({tool("coder-kernel_create_file"), tool("coder-kernel_submit_complete")});
  const json planTools =
      json::array({tool("no_action"), tool("submit_complete"), tool("submit_bool")});
  struct Case {
    const char* name;
    json tools;
    json messages;
    std::string wantTool;       // the tool called, or "" for a final text
    std::string wantArguments;  // the call's arguments, or the final text
  };
  // Arguments are compared as exact text. nlohmann::json sorts object keys, so "content" stands
  // before "path" although the code lists path first. In these raw strings \n is the two-character
  // JSON escape, not a line feed.
  const Case cases[] = {
      {"code: first writes the file", codeTools, json::array({user}), "write_file",
       R"({"content":"Hello from the scripted model.\nChanged for: Add a greeting\n","path":"hello.txt"})"},
      {"code: then finishes with its summary", codeTools,
       json::array({user, toolCallTurn("write_file"), toolResult}), "",
       R"({"summary":"Wrote the scripted change for: Add a greeting"})"},
      {"agent tools: creates a file", agentTools, json::array({user}), "coder-kernel_create_file",
       R"({"content":"Hello from the scripted model.\nChanged for: Add a greeting\n","path":"scripted/change.txt"})"},
      {"agent tools: then submits", agentTools,
       json::array({user, toolCallTurn("coder-kernel_create_file"), toolResult}),
       "coder-kernel_submit_complete",
       R"({"commit_message":"Scripted change: Add a greeting","status":"done","summary":"Wrote the scripted change for: Add a greeting"})"},
      {"plan: takes no action", planTools, json::array({user}), "no_action", "{}"},
      {"plan: then submits", planTools, json::array({user, toolCallTurn("no_action"), toolResult}),
       "submit_complete", R"({"summary":"The scripted planner sees nothing to plan."})"},
      {"plan: confirms when asked", planTools,
       json::array({user, toolCallTurn("no_action"), toolResult, toolCallTurn("submit_complete"),
                    toolResult}),
       "submit_bool", R"({"value":true})"},
      // Agent programs keep asking until the model answers without tools.
      {"agent tools: after submitting, answers in text", agentTools,
       json::array({user, toolCallTurn("coder-kernel_create_file"), toolResult,
                    toolCallTurn("coder-kernel_submit_complete"), toolResult}),
       "", "Wrote the scripted change for: Add a greeting"},
      {"plan: after confirming, answers in text", planTools,
       json::array({user, toolCallTurn("no_action"), toolResult, toolCallTurn("submit_complete"),
                    toolResult, toolCallTurn("submit_bool"), toolResult}),
       "", "The scripted planner is done."},
      {"review: approves", json::array(), json::array({user}), "",
       R"({"reason":"The scripted reviewer approves the change as asked.","verdict":"APPROVED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request{{"model", "m"}, {"messages", c.messages}};
    // The review row sends no "tools" key at all, the way a request without tools looks.
    if (!c.tools.empty()) request["tools"] = c.tools;
    ScriptedReply reply = scriptedModelReply(request.dump());
    ASSERT_TRUE(reply.ok);
    json message = json::parse(reply.body)["choices"][0]["message"];
    EXPECT_EQ(message["role"], "assistant");
    if (c.wantTool.empty()) {
      EXPECT_FALSE(message.contains("tool_calls"));
      EXPECT_EQ(message["content"], c.wantArguments);
    } else {
      // Stops the test if there is no call, before the element is indexed below.
      ASSERT_EQ(message["tool_calls"].size(), 1u);
      EXPECT_EQ(message["tool_calls"][0]["function"]["name"], c.wantTool);
      EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], c.wantArguments);
    }
  }
}

// Takes the event stream apart by hand: the first chunk must carry the whole tool call with its
// index and a null finish reason, the second the finish reason and usage.
TEST(ScriptedModelReply, StreamsTheSameMessageWhenAsked) {
  json request{{"model", "m"},
               {"stream", true},
               {"messages", json::array({{{"role", "user"}, {"content", "Add a greeting"}}})},
               {"tools", json::array({tool("write_file")})}};
  ScriptedReply reply = scriptedModelReply(request.dump());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.contentType, "text/event-stream");
  std::vector<json> chunks;
  std::string_view rest = reply.body;
  while (!rest.empty()) {
    auto end = rest.find("\n\n");
    // An event without its closing blank line ends the test here; otherwise the step past it would
    // work on a position that was not found.
    ASSERT_NE(end, std::string_view::npos) << reply.body;
    std::string_view event = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    // 6 is the length of "data: "; what remains is a JSON chunk or the end marker.
    event.remove_prefix(6);
    // The end marker is not JSON, so it is caught before parsing, and nothing may follow it.
    if (event == "[DONE]") {
      EXPECT_TRUE(rest.empty());
      break;
    }
    chunks.push_back(json::parse(event));
  }
  ASSERT_EQ(chunks.size(), 2u) << reply.body;
  json call = chunks[0]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 0);
  EXPECT_EQ(call["function"]["name"], "write_file");
  EXPECT_TRUE(chunks[0]["choices"][0]["finish_reason"].is_null());
  EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(chunks[1].contains("usage"));
}

TEST(ScriptedModelReply, RefusesABodyThatIsNotAnObject) {
  // The empty and the broken text fail to parse, while "[1]" is valid JSON of the wrong type; all
  // three must give the same error type.
  for (const char* body : {"", "[1]", "{not json"}) {
    SCOPED_TRACE(body);
    ScriptedReply reply = scriptedModelReply(body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(json::parse(reply.body)["error"]["type"], "invalid_request_error");
  }
}

// Pins the rules for a create body: the stage is "code" when none is given, a title of blanks
// counts as missing, and spaces before a title are dropped. Error texts are compared in full, so
// rewording one means changing its row.
TEST(ParseNewTask, ReadsTheCreateBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;  // "" for success
    std::string wantStage;
  };
  const Case cases[] = {
      {"title only is a coding task", R"({"title":" Fix it "})", "", "code"},
      {"review with its branch", R"({"title":"R","stage":"review","git_branch":"task/1-r"})", "",
       "review"},
      {"blank title", R"({"title":"  "})", "title is required", ""},
      {"unknown stage", R"({"title":"x","stage":"deploy"})", "stage must be code, plan or review",
       ""},
      {"not an object", "[]", "a task must be a JSON object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = parseNewTask(c.body);
    // A row expecting an error ends here, since there is no task to look at.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(task->stage, c.wantStage);
    EXPECT_FALSE(task->title.starts_with(" "));
  }
}

}  // namespace
}  // namespace vexa::devserver
