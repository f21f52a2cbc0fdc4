/*
 * Runs the engine end to end against a scripted HTTP chat server and a real git worktree, then
 * checks three things: the requests the model would have seen, the outcome handed back, and the
 * printed lines. The shared fixture points the provider's environment settings at the server,
 * supplies the task and a recorded sleep, and starts the run on the stage a test names. Most table
 * cases start a second server and override the base URL for their own scope, so request counts
 * begin at zero. The plain tests at the end call the header's helper functions directly, without a
 * server.
 */
#include "engines/local_llm/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/records/records.h"
#include "core/files.h"
#include "core/text.h"
#include "runtime/kernel/manager.h"
#include "runtime/prompts/role_prompt.h"
#include "tests/support/chat_server.h"
#include "tests/support/console_capture.h"
#include "tests/support/git_sandbox.h"

namespace vexa::engines::local_llm {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ScriptedChatServer;

// The worker's side as an engine sees it: output buffers and the planner kernels of a Manager.
class FakeTaskHost : public TaskHost {
 public:
  // The id and the last argument are dropped, so everything emitted lands in one string in the
  // order it was sent. The lock matters because one test runs the engine on a second thread.
  void emitTaskOutput(std::int64_t, std::string_view text, std::string_view) override {
    std::lock_guard lock(mu);
    output += text;
  }
  core::Result<bridge::kernelIPCServer*> kernelSocket(const core::Context&) override {
    // A run that needed this socket would get an error here, so the plan test also shows that
    // planner tools work through plannerKernel alone.
    return core::fail("no kernel socket in this test");
  }
  core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      const core::Context& ctx, std::string_view projectKey,
      const runtime::PlannerInit& init) override {
    // The key is recorded before the refusal check, so a refused request still shows up in keys.
    keys.emplace_back(projectKey);
    if (refuse_planner) return core::fail("scan failed");
    return manager.Planner(ctx, projectKey, init);
  }

  std::mutex mu;
  std::string output;  // guarded by mu
  std::vector<std::string> keys;
  // When true, plannerKernel fails with "scan failed" instead of asking the manager, which stands
  // for a host that cannot build a kernel.
  bool refuse_planner = false;
  runtime::Manager manager;
};

// Keeps the order of the request, so a comparison checks the order of the offered tools as well as
// the set. A body without tools gives an empty list; the check comes first because indexing a
// const json object with an absent key is undefined.
std::vector<std::string> toolNames(const json& body) {
  std::vector<std::string> out;
  if (!body.contains("tools")) return out;
  for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

// The newest message of a request is what the engine added after the previous reply: a tool result
// or a nudge. The messages array must not be empty, since back() has no defined result then.
json lastMessage(const json& body) { return body["messages"].back(); }

// Holds everything one run needs. Member order matters: chat is declared before base, whose
// initializer reads the server's address, and destruction in reverse order restores the
// environment before the server goes away.
class LocalLLMRunTest : public ::testing::Test {
 protected:
  // The file is committed so that the worktree starts clean. The repository has no remote, so this
  // commit does not count as progress and a code run must make a change of its own.
  void SetUp() override {
    repo = git.initRepo("repo");
    git.commitFile(repo, "src/app.txt", "hello world\n", "initial");
    task.ID = 7;
    task.ProjectID = "proj-7";
  }

  // Loads the role prompt for the stage from the repository and runs with the fixture's options,
  // so a test can set bounds in options beforehand. Model stays blank, which makes the provider's
  // environment setting decide it.
  EngineOutcome run(const std::string& stage, std::vector<std::string> scope = {},
                    const std::string& provider = "llama.cpp") {
    auto prompt = runtime::LoadRolePromptFile(repo, stage);
    EXPECT_TRUE(prompt.has_value());
    localLLMRunInput in{.WorkerID = "w1",
                        .Output = TaskOutput(host, task.ID),
                        .Task = &task,
                        .Provider = provider,
                        .Prompt = "Do the task.",
                        .Cwd = repo,
                        .SystemPrompt = prompt.value_or(""),
                        .Stage = stage,
                        .ScopeFiles = std::move(scope)};
    // The recorded sleep replaces the real two-second retry wait, so retries cost no time and the
    // requested waits can be checked afterwards.
    options.Sleep = sleep.func();
    return executeLocalLLM(host, ctx, in, options);
  }

  testing::GitSandbox git;
  ScriptedChatServer chat;
  // These three settings are cleared so that values from the surrounding shell cannot change which
  // server or model a run uses.
  ScopedEnv legacy_backend{"VT_LOCAL_LLM_BACKEND", std::nullopt};
  ScopedEnv legacy_base{"VT_LOCAL_LLM_BASE_URL", std::nullopt};
  ScopedEnv legacy_model{"VT_LOCAL_LLM_MODEL", std::nullopt};
  ScopedEnv base{"VT_LLAMA_CPP_BASE_URL", chat.baseURL()};
  ScopedEnv model{"VT_LLAMA_CPP_MODEL", "test-model"};
  ScopedEnv timeout{"VT_LLAMA_CPP_TIMEOUT", "30s"};
  testing::ConsoleCapture console;
  testing::RecordedSleep sleep;
  FakeTaskHost host;
  core::Context ctx;
  api::Task task;
  std::string repo;
  localLLMRunOptions options;
};

// Follows one code run over three turns: read the file, edit it, then finish through a completion
// call. The edit is what turns the later request from forced to optional tool use.
TEST_F(LocalLLMRunTest, CodeTaskReadsEditsAndFinishesThroughSubmitComplete) {
  chat.Script({
      ScriptedChatServer::ToolCalls({{"read_file", R"({"path":"src/app.txt"})"}}),
      ScriptedChatServer::ToolCalls(
          {{"edit_file", R"({"path":"src/app.txt","old_string":"hello","new_string":"goodbye"})"}}),
      ScriptedChatServer::ToolCalls(
          {{"submit_complete",
            R"({"summary":" Changed the greeting ","status":"done","commit_message":"fix: greeting"})"},
           {"bash", R"({"command":"touch never-run"})"}}),
  });
  auto r = run("code", {"src/app.txt"});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.Turns, 3);
  EXPECT_EQ(r.CostUSD, 0);
  // The first line is the action as JSON with sorted keys and the summary's spaces intact; the
  // text after the line break is the same summary trimmed.
  EXPECT_EQ(r.resultText(),
            "ACTION:{\"commit_message\":\"fix: greeting\",\"status\":\"done\",\"summary\":\" "
            "Changed the greeting \"}\nChanged the greeting");
  EXPECT_EQ(git.run(repo, {"diff"}).find("+goodbye world") != std::string::npos, true);
  // The last reply holds a bash call after submit_complete. Finishing must stop the loop over that
  // reply's calls, or the touch would leave this file behind.
  EXPECT_FALSE(core::pathExists(repo + "/never-run")) << "calls after the finishing one run";

  auto bodies = chat.chatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["model"], "test-model");
  EXPECT_EQ(bodies[0]["temperature"], 0.1);
  // The token limit belongs to the vllm provider; a llama.cpp request goes out without the field.
  EXPECT_FALSE(bodies[0].contains("max_tokens"));
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("served model worker"),
            std::string::npos);
  EXPECT_EQ(bodies[0]["messages"][1], (json{{"role", "user"}, {"content", "Do the task."}}));
  // write_file is missing because this run has a scope; a run without one is offered it too.
  EXPECT_EQ(toolNames(bodies[0]),
            (std::vector<std::string>{"bash", "read_file", "edit_file", "replace_lines"}));
  // Tool use is forced while git shows no change. The third request, sent after the edit, switches
  // to "auto" so the model may answer with plain text.
  EXPECT_EQ(bodies[0]["tool_choice"], "required");
  EXPECT_EQ(bodies[1]["messages"][2]["tool_calls"][0]["function"]["name"], "read_file");
  // The assistant's message is sent back with its tool calls and with an empty string as content,
  // not with the field left out.
  EXPECT_EQ(bodies[1]["messages"][2]["content"], "");
  // The tool result carries the id of the call it answers, which is how the model pairs results
  // with calls when one reply holds several.
  EXPECT_EQ(lastMessage(bodies[1]),
            (json{{"role", "tool"}, {"content", "hello world\n"}, {"tool_call_id", "call_1"}}));
  EXPECT_EQ(bodies[2]["tool_choice"], "auto") << "the worktree changed";

  // The result of read_file ends in its own line break and the progress line adds another, hence
  // the blank line. The finishing call is announced but has no result line.
  const std::string want_lines =
      "Worker w1: local LLM tool call read_file on turn 1\n"
      "Worker w1: tool read_file result: hello world\n\n"
      "Worker w1: local LLM tool call edit_file on turn 2\n"
      "Worker w1: tool edit_file result: edited " +
      repo +
      "/src/app.txt\n"
      "Worker w1: local LLM tool call submit_complete on turn 3\n";
  EXPECT_EQ(console.out(), want_lines);
  // The task's buffer must hold the same text as standard output, byte for byte.
  std::lock_guard lock(host.mu);
  EXPECT_EQ(host.output, want_lines);
}

// Keeps a code run from ever changing the worktree and checks how the engine tightens its demands:
// first a nudge, then fewer tools, then one tool, then failure when the turns run out.
TEST_F(LocalLLMRunTest, NoChangeNudgesAndRestrictedTools) {
  const std::vector<std::string> all = {"bash", "read_file", "write_file", "edit_file",
                                        "replace_lines"};
  const std::vector<std::string> scoped = {"bash", "read_file", "edit_file", "replace_lines"};
  const std::vector<std::string> restricted = {"read_file", "edit_file", "replace_lines"};
  // From turn 8 the one tool left is replace_lines, with or without a scope.
  const std::vector<std::string> late = {"replace_lines"};
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    std::vector<std::vector<std::string>> want_tools;  // per turn
  };
  // Twelve entries per case, one for each turn. Without a scope, turns 1 to 6 offer everything,
  // turn 7 drops bash and write_file, and turns 8 to 12 offer the last tool. With a scope the
  // narrowing starts at turn 5 and covers turns 5 to 7.
  const Case cases[] = {
      {"no scope restricts from turn 7",
       {},
       {all, all, all, all, all, all, restricted, late, late, late, late, late}},
      {"a scope restricts from turn 5",
       {"src/app.txt"},
       {scoped, scoped, scoped, scoped, restricted, restricted, restricted, late, late, late, late,
        late}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    // The server repeats its last scripted reply once the script is used up, so turn 1 gets the
    // text and turns 2 to 12 get the bash call, which changes nothing.
    server.Script({ScriptedChatServer::Text(R"({"summary":"done"})"),
                   ScriptedChatServer::ToolCalls({{"bash", R"({"command":"true"})"}})});
    testing::ConsoleCapture out;
    auto r = run("code", c.scope);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->message(), "local LLM did not produce any file changes");
    EXPECT_EQ(r.Turns, 12);
    auto bodies = server.chatBodies();
    ASSERT_EQ(bodies.size(), 12u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE("turn " + std::to_string(i + 1));
      EXPECT_EQ(toolNames(bodies[i]), c.want_tools[i]);
      EXPECT_EQ(bodies[i]["tool_choice"], "required");
    }
    // Index 1 is the request of turn 2, so this nudge answers the final text given on turn 1.
    EXPECT_EQ(lastMessage(bodies[1])["content"],
              "No file changes were detected in the git worktree. Tool use is mandatory right now. "
              "Read the scoped files, edit them with edit_file/write_file or bash, verify the "
              "change exists, and only then return the final JSON summary.");
    // The request of turn 6 still ends with the tool result of turn 5, even in the scoped case
    // where the tools were already narrowed.
    EXPECT_EQ(lastMessage(bodies[5])["role"], "tool") << "no restriction nudge before turn 6";
    // The nudge is added after turn 6 in both cases and first seen in the request of turn 7.
    EXPECT_EQ(lastMessage(bodies[6])["content"],
              "You have enough context. Stop exploring. In your next response, make a concrete "
              "edit_file change in the relevant existing source file, then return the final JSON "
              "only after git shows a real change. Do not use bash for more discovery and do not "
              "replace the whole file.");
    EXPECT_NE(out.out().find("Worker w1: local LLM returned final text without file changes on "
                             "turn 1; forcing another tool round\n"),
              std::string::npos);
    EXPECT_NE(out.out().find("Worker w1: no file changes after turn 6; restricting to direct "
                             "file edits\n"),
              std::string::npos);
    // The earlier narrowing for a scoped run happens without a progress line; the printed notice
    // is tied to turn 6.
    EXPECT_EQ(out.out().find("after turn 5;"), std::string::npos);
  }
}

// A review answer without the required fields costs a turn and brings a correction, not a failure.
// The second answer shows that the JSON is found even with text around it.
TEST_F(LocalLLMRunTest, ReviewAnswerCorrectedByTheReviewNudge) {
  chat.Script({ScriptedChatServer::Text("Looks good to me."),
               ScriptedChatServer::Text(
                   "Verdict:\n{\"summary\":\"Fine work\",\"verdict\":\"approved\"}\n")});
  auto r = run("review");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.Turns, 2);
  // The action's reason is filled from the summary field, and the same summary follows as the
  // readable text.
  EXPECT_EQ(r.resultText(),
            "ACTION:{\"reason\":\"Fine work\",\"verdict\":\"approved\"}\nFine work");
  auto bodies = chat.chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // A review run gets no tools, and tool_choice must be absent along with them.
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_FALSE(bodies[0].contains("tool_choice"));
  EXPECT_EQ(
      lastMessage(bodies[1]),
      (json{{"role", "user"},
            {"content",
             "Your last response was invalid because it did not include the required review "
             "completion fields. Reply with JSON only, exactly as required for this role."}}));
}

// The planner kernel keeps state between tool calls: the candidate file added on turn 1 is number
// 0, and create_task on turn 2 refers to it by that number. submit_complete then hands over the
// queued action.
TEST_F(LocalLLMRunTest, PlanTaskCompletesThroughTheProjectPlannerKernel) {
  git.commitFile(repo, "src/main.go", "package main\n", "main");
  chat.Script({
      ScriptedChatServer::ToolCalls(
          {{"add_candidate_file", R"({"path":"src/main.go","kind":"existing"})"}}),
      ScriptedChatServer::ToolCalls(
          {{"create_task",
            R"({"title":"Tidy main","description":"Tidy it.","priority":2,"files_list":[0]})"}}),
      ScriptedChatServer::ToolCalls({{"submit_complete", R"({"summary":" planned one task "})"}}),
  });
  auto r = run("plan");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.Turns, 3);
  // One entry means the kernel was requested once for the whole run, under the task's project id,
  // although three turns used planner tools.
  EXPECT_EQ(host.keys, std::vector<std::string>{"proj-7"});
  ASSERT_TRUE(r.resultText().starts_with("ACTION:{\"actions\":[{")) << r.resultText();
  const std::size_t nl = r.resultText().find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.resultText().substr(nl + 1), "planned one task");
  // "ACTION:" is 7 characters long, so the JSON starts at offset 7 and has nl - 7 characters up to
  // the line break.
  json action = json::parse(r.resultText().substr(7, nl - 7));
  ASSERT_EQ(action["actions"].size(), 1u);
  EXPECT_EQ(action["actions"][0]["type"], "create_task");
  EXPECT_EQ(action["actions"][0]["title"], "Tidy main");
  // The number 0 from files_list has been resolved to the path of the candidate file.
  EXPECT_EQ(action["actions"][0]["scope_files"][0]["path"], "src/main.go");

  auto bodies = chat.chatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(toolNames(bodies[0]).size(), 20u);
  EXPECT_EQ(bodies[0]["tool_choice"], "required");
  // This is the answer to create_task. The count is 1 after two tool calls because adding a
  // candidate file queues no action.
  EXPECT_EQ(lastMessage(bodies[2])["content"], R"({"action_count":1,"queued":true})");
  auto kernel =
      host.manager.Planner(core::Context(), "proj-7", runtime::PlannerInit{.RootDir = repo});
  ASSERT_TRUE(kernel.has_value());
}

// Uses up all twelve turns in each stage. Only the code run with a change in the worktree ends in
// success, with a fixed summary in place of the model's; the others fail.
TEST_F(LocalLLMRunTest, TurnBudgetOutcomesPerStage) {
  struct Case {
    const char* name;
    std::string stage;
    bool dirty;
    testing::FakeResponse reply;
    std::string want_result;
    std::string want_error;
  };
  const Case cases[] = {
      {"code with a change", "code", true,
       ScriptedChatServer::ToolCalls({{"bash", R"({"command":"true"})"}}),
       R"({"summary":"Applied requested changes in the git worktree."})", ""},
      {"code without a change", "code", false,
       ScriptedChatServer::ToolCalls({{"bash", R"({"command":"true"})"}}), "",
       "local LLM did not produce any file changes"},
      {"plan", "plan", false, ScriptedChatServer::ToolCalls({{"list_repo_tree", "{}"}}), "",
       "local LLM exceeded maximum tool turns"},
      {"review", "review", false, ScriptedChatServer::Text("meh"), "",
       "local LLM exceeded maximum tool turns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    server.Script({c.reply});
    // The change is made before the run and undone right after it. Without the checkout the next
    // case, which expects no change, would find this one and succeed.
    if (c.dirty) git.writeFile(repo, "src/app.txt", "changed\n");
    auto r = run(c.stage);
    if (c.dirty) git.run(repo, {"checkout", "--", "src/app.txt"});
    EXPECT_EQ(r.Turns, 12);
    EXPECT_EQ(server.chatRequests().size(), 12u);
    EXPECT_EQ(r.resultText(), c.want_result);
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.want_error);
  }
}

// Checks that a transient status gets one more attempt and other statuses none. With 503 then 504,
// the second failure is final: the third reply is not fetched and the error names the 504.
TEST_F(LocalLLMRunTest, TransientFailuresAreRetriedOnce) {
  const std::string final_text = R"({"summary":"ok","verdict":"approved"})";
  struct Case {
    const char* name;
    std::vector<testing::FakeResponse> replies;
    std::size_t want_requests;
    std::size_t want_waits;
    std::string want_error;
  };
  const Case cases[] = {
      {"503 then success",
       {ScriptedChatServer::Status(503, "loading model"), ScriptedChatServer::Text(final_text)},
       2,
       1,
       ""},
      {"500 fails at once",
       {ScriptedChatServer::Status(500, "boom"), ScriptedChatServer::Text(final_text)},
       1,
       0,
       "local LLM API error: local LLM HTTP 500: boom"},
      {"two transient failures",
       {ScriptedChatServer::Status(503, "loading model"), ScriptedChatServer::Status(504, "slow"),
        ScriptedChatServer::Text(final_text)},
       2,
       1,
       "local LLM API error: local LLM HTTP 504: slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    server.Script(c.replies);
    // The recorder belongs to the fixture and outlives a case, so waits from the previous one must
    // be dropped before counting.
    sleep.waits.clear();
    testing::ConsoleCapture out;
    auto r = run("review");
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.want_error);
    // A retry is part of the same turn, so success after a 503 still reports turn 1. A failed
    // request reports 0.
    EXPECT_EQ(r.Turns, c.want_error.empty() ? 1 : 0);
    auto requests = server.chatRequests();
    ASSERT_EQ(requests.size(), c.want_requests);
    if (requests.size() == 2) {
      // The second attempt must send the same bytes, so a retry cannot alter the conversation.
      EXPECT_EQ(requests[0].body, requests[1].body);
    }
    ASSERT_EQ(sleep.waits.size(), c.want_waits);
    if (c.want_waits == 1) {
      EXPECT_EQ(sleep.waits[0], std::chrono::seconds(2));
      // The whole output is compared, so the retry notice appears once and a second failure adds
      // no progress line.
      EXPECT_EQ(out.out(),
                "Worker w1: retrying llama.cpp request after transient local model failure (local "
                "LLM HTTP 503: loading model)\n");
    }
  }
}

// The sleep itself cancels the task and then reports that the context ended. The run must stop
// with the context's error instead of the 502, and must not send the second request.
TEST_F(LocalLLMRunTest, CancelledDuringTheRetryWait) {
  chat.Script({ScriptedChatServer::Status(502, "bad gateway")});
  core::Context task_ctx = ctx.WithCancel();
  localLLMRunInput in{.WorkerID = "w1",
                      .Task = &task,
                      .Provider = "llama.cpp",
                      .Prompt = "p",
                      .Cwd = repo,
                      .Stage = "review"};
  auto r =
      executeLocalLLM(host, task_ctx, in, {.Sleep = [&](const core::Context& c, core::Duration) {
                        task_ctx.Cancel();
                        return !c.Done();
                      }});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "context canceled");
  EXPECT_EQ(r.Turns, 0);
  EXPECT_EQ(chat.chatRequests().size(), 1u);
}

// Cancels a run whose request is already with the server. The handler holds its answer back until
// released, so the run can end early only by giving up the request.
TEST_F(LocalLLMRunTest, CancelledWhileTheModelAnswers) {
  std::atomic<bool> arrived{false}, released{false}, done{false};
  testing::FakeServer slow;
  slow.On("POST", ScriptedChatServer::kChatPath, [&](const testing::FakeRequest&) {
    arrived = true;
    testing::waitFor([&] { return released.load(); });
    return ScriptedChatServer::Text(R"({"summary":"late","verdict":"approved"})");
  });
  ScopedEnv url("VT_LLAMA_CPP_BASE_URL", slow.url() + "/v1");
  core::Context task_ctx = ctx.WithCancel();
  localLLMRunInput in{.WorkerID = "w1",
                      .Task = &task,
                      .Provider = "llama.cpp",
                      .Prompt = "p",
                      .Cwd = repo,
                      .Stage = "review"};
  EngineOutcome r;
  std::jthread runner([&] {
    r = executeLocalLLM(host, task_ctx, in, {.Sleep = sleep.func()});
    done = true;
  });
  // Waiting for the request to arrive makes sure the cancel hits a call in flight and not the
  // steps before it.
  ASSERT_TRUE(testing::waitFor([&] { return arrived.load(); }));
  task_ctx.Cancel();
  // The result is taken before the handler is released, because after that the run could end
  // simply by receiving its answer. Releasing before the join keeps the test from hanging if the
  // cancel had no effect.
  const bool ended = testing::waitFor([&] { return done.load(); }, std::chrono::seconds(5));
  released = true;
  runner.join();
  ASSERT_TRUE(ended) << "the pending request outlived the task";
  ASSERT_TRUE(r.Err.has_value());
  // A cancel during a request comes back as a failed API call, unlike a cancel during the retry
  // wait, which gives the bare context error.
  EXPECT_TRUE(r.Err->message().starts_with("local LLM API error: ")) << r.Err->message();
  EXPECT_EQ(r.Turns, 0);
  EXPECT_TRUE(sleep.waits.empty()) << "a cancelled request is not retried";
  EXPECT_EQ(slow.requests().size(), 1u);
}

// The model comes from the input, then the environment, then the first served model. Names are
// trimmed and blank counts as unset: " arg-model " becomes "arg-model", while "  " falls through
// to "env-model". The provider name is accepted with spaces and in capitals.
TEST_F(LocalLLMRunTest, ModelChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> env_model;
    std::string arg_model;
    std::vector<std::string> served;
    std::string want_model;  // empty: the run fails without a chat request
  };
  const Case cases[] = {
      {"argument first", "env-model", " arg-model ", {"served"}, "arg-model"},
      {"then the settings", "env-model", "  ", {"served"}, "env-model"},
      {"then the first served model", std::nullopt, "", {" first ", "second"}, "first"},
      {"no model anywhere", std::nullopt, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    ScopedEnv env_model("VT_LLAMA_CPP_MODEL", c.env_model);
    server.Models(c.served);
    server.Script({ScriptedChatServer::Text(R"({"summary":"ok","verdict":"approved"})")});
    localLLMRunInput in{.WorkerID = "w1",
                        .Task = &task,
                        .Provider = " LLAMA.CPP ",
                        .Prompt = "p",
                        .Cwd = repo,
                        .Model = c.arg_model,
                        .Stage = "review"};
    auto r = executeLocalLLM(host, ctx, in, {.Sleep = sleep.func()});
    if (c.want_model.empty()) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->message(),
                "llama.cpp model is not configured; set the provider model env or expose a model "
                "server");
      EXPECT_EQ(r.Turns, 0);
      // The server is asked for its models once, and an empty list ends the run before a chat
      // request is sent.
      EXPECT_EQ(server.modelListCalls(), 1u);
      EXPECT_TRUE(server.chatRequests().empty());
      continue;
    }
    ASSERT_EQ(server.chatRequests().size(), 1u);
    EXPECT_EQ(server.chatBodies()[0]["model"], c.want_model);
  }
}

// The vllm provider reads its own VT_VLLM settings, so the fixture's llama.cpp values play no part
// here.
TEST_F(LocalLLMRunTest, VLLMRequestsLimitTokensAndThinking) {
  struct Case {
    const char* name;
    std::optional<std::string> max_tokens;
    int want;
  };
  // " 123 " is trimmed and used. "0" is not a usable limit, so it gives the default of 4096 just
  // as an unset variable does.
  const Case cases[] = {
      {"default", std::nullopt, 4096}, {"set", " 123 ", 123}, {"zero", "0", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_VLLM_BASE_URL", server.baseURL());
    ScopedEnv vmodel("VT_VLLM_MODEL", "v-model");
    ScopedEnv tokens("VT_VLLM_MAX_TOKENS", c.max_tokens);
    server.Script({ScriptedChatServer::Text(R"({"summary":"ok","verdict":"approved"})")});
    auto r = run("review", {}, "vllm");
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    auto requests = server.chatRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // An ordered parse keeps the fields as they were sent; the plain json type would sort them and
    // hide the order. Comparing the full list also shows that no tool fields slipped in.
    auto body = nlohmann::ordered_json::parse(requests[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens",
                                              "chat_template_kwargs"}));
    EXPECT_EQ(body["max_tokens"], c.want);
    EXPECT_EQ(body["chat_template_kwargs"].dump(), R"({"enable_thinking":false})");
  }
}

// Replies that arrive with status 200 but hold no usable answer end the run at once. The turn is 0
// when no message could be read and 1 when a message came but was blank.
TEST_F(LocalLLMRunTest, BadAnswers) {
  struct Case {
    const char* name;
    testing::FakeResponse reply;
    std::string want_error;  // prefix
    int want_turns;
  };
  const Case cases[] = {
      {"not JSON", {200, "<html>"}, "decode local LLM response: ", 0},
      {"no choices", {200, R"({"choices":[]})"}, "local LLM returned no choices", 0},
      {"blank message", ScriptedChatServer::Reply({{"role", "assistant"}, {"content", "  "}}),
       "local LLM produced no final message", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    server.Script({c.reply});
    auto r = run("review");
    ASSERT_TRUE(r.Err.has_value());
    // A prefix is compared because the decode error continues with the JSON parser's own text.
    EXPECT_TRUE(r.Err->message().starts_with(c.want_error)) << r.Err->message();
    EXPECT_EQ(r.Turns, c.want_turns);
  }
}

// The content is empty and the answer sits in the second argument, yet the run finishes on turn 1.
// The summary names no action, so the result is its text without an ACTION line.
TEST_F(LocalLLMRunTest, ReasoningIsAFinalAnswerButNeverSentBack) {
  chat.Script({ScriptedChatServer::Text("", R"({"summary":"planned"})")});
  auto r = run("plan");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.resultText(), "planned");
  EXPECT_EQ(r.Turns, 1);
}

// A host that cannot give a kernel does not fail the run. The cause goes to standard error, the
// planner tool is answered with an error object, and the model may still finish by itself.
TEST_F(LocalLLMRunTest, PlannerKernelRefused) {
  host.refuse_planner = true;
  chat.Script({ScriptedChatServer::ToolCalls({{"list_repo_tree", "{}"}}),
               ScriptedChatServer::Text(R"({"summary":"nothing"})")});
  auto r = run("plan");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(console.err(),
            "LocalCluster: planner kernel init failed for project proj-7: scan failed\n");
  auto bodies = chat.chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(lastMessage(bodies[1])["content"], R"({"error":"planner kernel is unavailable"})");
}

// A reply or a conversation past its bound ends the run before anything of it is executed or
// sent; the bounds are small here and the defaults in the engine's header.
TEST_F(LocalLLMRunTest, BoundedRepliesAndConversation) {
  // The file is 7001 bytes. Two reads put 14002 bytes into the conversation, and the prompts and
  // the rest of the request carry the third one past 16000, so two requests are sent.
  git.commitFile(repo, "src/big.txt", std::string(7000, 'b') + "\n", "big file");
  struct Case {
    const char* name;
    std::size_t max_calls;
    std::size_t max_bytes;
    std::vector<testing::FakeResponse> script;
    std::string want_error;
    std::size_t want_requests;
  };
  const std::string touch = R"({"command":"touch ran"})";
  const Case cases[] = {
      {"too many tool calls in one reply",
       2,
       kMaxConversationBytes,
       {ScriptedChatServer::ToolCalls({{"bash", touch}, {"bash", touch}, {"bash", touch}})},
       "local LLM reply holds 3 tool calls; at most 2 are allowed",
       1},
      {"conversation grown past its bound",
       kMaxToolCallsPerReply,
       16000,
       {ScriptedChatServer::ToolCalls({{"read_file", R"({"path":"src/big.txt"})"}}),
        ScriptedChatServer::ToolCalls({{"read_file", R"({"path":"src/big.txt"})"}}),
        ScriptedChatServer::ToolCalls({{"bash", touch}})},
       "local LLM conversation exceeds 16000 bytes",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer server;
    ScopedEnv url("VT_LLAMA_CPP_BASE_URL", server.baseURL());
    server.Script(c.script);
    // Both bounds are set in each case because options belongs to the fixture, and a small bound
    // left from one case would affect the next.
    options.MaxToolCallsPerReply = c.max_calls;
    options.MaxConversationBytes = c.max_bytes;
    auto r = run("code");
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->message(), c.want_error);
    EXPECT_EQ(r.Turns, 0);
    EXPECT_EQ(server.chatBodies().size(), c.want_requests);
    EXPECT_FALSE(core::pathExists(repo + "/ran"));
  }
}

// Calls to tools the turn did not offer are answered with a refusal and never run; the model's
// text is escaped where it is printed and handed back to the model as it came.
TEST_F(LocalLLMRunTest, OfferedToolsOnlyAndEscapedPrinting) {
  git.commitFile(repo, "src/ctl.txt", "red \x1b[31mtext\x07\n", "control characters");
  // The third call's name begins with "bash" but has control characters after it, so it matches no
  // offered tool. Nothing changes the worktree, so the run ends in failure; its outcome is ignored
  // because the test looks at the messages and the output.
  chat.Script({
      ScriptedChatServer::ToolCalls({{"write_file", R"({"path":"src/app.txt","content":"x"})"},
                                     {"read_file", R"({"path":"src/ctl.txt"})"},
                                     {"bash\x1b]0;title\x07", R"({"command":"touch ran"})"}}),
      ScriptedChatServer::Text(R"({"summary":"done"})"),
  });
  (void)run("code", {"src/app.txt", "src/ctl.txt"});
  EXPECT_EQ(core::readFile(repo + "/src/app.txt").value_or(""), "hello world\n");
  EXPECT_FALSE(core::pathExists(repo + "/ran"));
  auto bodies = chat.chatBodies();
  ASSERT_GE(bodies.size(), 2u);
  const json& messages = bodies[1]["messages"];
  // The six are the system message, the prompt, the assistant's reply and one answer per call.
  // Indexes 3 to 5 follow the order of the calls, refused ones included.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[3]["content"],
            "tool write_file is not offered on this turn; offered tools: bash, read_file, "
            "edit_file, replace_lines");
  EXPECT_EQ(messages[4]["content"], "red \x1b[31mtext\x07\n") << "the model gets the file as is";
  // The refusal repeats the name unescaped. rfind with position 0 can match only at the start, so
  // this is a prefix check.
  EXPECT_EQ(messages[5]["content"].get<std::string>().rfind("tool bash\x1b]0;title\x07 is not", 0),
            0u);
  const std::string out = console.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  // Escaping turns the control bytes into visible text such as \x1b but leaves the line break
  // alone.
  EXPECT_NE(out.find("Worker w1: tool read_file result: red \\x1b[31mtext\\x07\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Worker w1: local LLM tool call bash\\x1b]0;title\\x07 on turn 1\n"),
            std::string::npos)
      << out;
}

// Either the status or the error text is enough: 503 without an error is retried, and so is a
// time-out with status 0, where no response came. The text is matched in any case and also inside
// a wrapped error. A cancelled context is not a time-out and gets no retry.
TEST(ShouldRetryServedLLM, TransientFailures) {
  struct Case {
    const char* name;
    std::optional<core::Error> err;
    int status;
    bool want;
  };
  const Case cases[] = {
      {"503 without error", std::nullopt, 503, true},
      {"502", core::Error("local LLM HTTP 502: x"), 502, true},
      {"504", core::Error("x"), 504, true},
      {"500", core::Error("local LLM HTTP 500: x"), 500, false},
      {"no error", std::nullopt, 0, false},
      {"client time-out", core::Error("Post \"u\": x (Client.Timeout exceeded)"), 0, true},
      {"awaiting headers", core::Error("net/http: timeout Awaiting Headers"), 0, true},
      {"wrapped deadline", core::wrap("send", core::Error("context deadline exceeded")), 0, true},
      {"refused", core::Error("Post \"u\": connection refused"), 0, false},
      {"cancelled", core::Error("context canceled"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRetryServedLLM(c.err ? &*c.err : nullptr, c.status), c.want);
  }
}

// " Code " passes because the stage is trimmed and lowercased first; an empty stage gets no tools.
TEST(LocalLLMShouldUseTools, Stages) {
  EXPECT_TRUE(localLLMShouldUseTools(" Code "));
  EXPECT_TRUE(localLLMShouldUseTools("plan"));
  EXPECT_FALSE(localLLMShouldUseTools("review"));
  EXPECT_FALSE(localLLMShouldUseTools(""));
}

// Covers both kinds of progress, a changed file and an unpushed commit, and keeps "no change"
// apart from "git could not tell".
TEST(LocalLLMHasCodeProgress, ChangesAndUnpushedCommits) {
  testing::GitSandbox git;
  core::Context ctx;
  const std::string remote = git.makeRemote("origin", {{"README.md", "hi\n"}});
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // gives the worktree
    std::optional<bool> want;  // nullopt: git's error
  };
  // Numbers the directories so that no two cases share a worktree. The setups run inside the loop
  // and capture it by reference, so it must outlive the cases.
  int n = 0;
  const Case cases[] = {
      {"clean clone", [&] { return git.clone(remote, "c" + std::to_string(++n)); }, false},
      {"uncommitted change",
       [&] {
         auto dir = git.clone(remote, "c" + std::to_string(++n));
         git.writeFile(dir, "new.txt", "x");
         return dir;
       },
       true},
      {"commit no remote has",
       [&] {
         auto dir = git.clone(remote, "c" + std::to_string(++n));
         git.commitFile(dir, "a.txt", "a", "local");
         return dir;
       },
       true},
      {"commit without any remote",
       [&] {
         auto dir = git.initRepo("r" + std::to_string(++n));
         git.commitFile(dir, "a.txt", "a", "local");
         return dir;
       },
       false},
      {"not a repository", [&] { return git.root(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same kind of local commit gives true in a clone and false in a repository without a
    // remote, where there is nothing to compare it with. The sandbox root is not a repository, so
    // it must give an error and not false.
    auto got = localLLMHasCodeProgress(ctx, c.setup());
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::contains(got.error().message(), "not a git repository"))
          << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace vexa::engines::local_llm
