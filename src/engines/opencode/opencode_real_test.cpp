// Drives the real OpenCode program (installed by scripts/install-deps.sh into tests/opencode)
// with a scripted OpenAI-compatible model server, both on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/kernel_ipc.h"
#include "core/files.h"
#include "engines/opencode/server.h"
#include "engines/opencode/session.h"
#include "git/run_git.h"
#include "tests/support/fake_server.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"

namespace vexa::engines::opencode {
namespace {

using nlohmann::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kOpenCode =
    std::string(VEXA_SOURCE_DIR) + "/tests/opencode/node_modules/.bin/opencode";

// Encodes the chunks as a server-sent event stream: one data line and a blank line for each chunk,
// then the [DONE] marker that ends an OpenAI-style stream.
std::string sse(const std::vector<json>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += "data: " + c.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// Builds one streaming chunk. With a null finish the finish_reason stays null and the stream goes
// on; otherwise the reason is set and token usage is added, 10 + 5 = 15.
json chunk(json delta, const char* finish) {
  json c = {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"created", 0},
            {"model", "scripted"},
            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
  if (finish != nullptr) {
    c["choices"][0]["finish_reason"] = finish;
    c["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  }
  return c;
}

FakeResponse textReply(const std::string& text) {
  return {200,
          sse({chunk({{"role", "assistant"}, {"content", text}}, nullptr),
               chunk(json::object(), "stop")}),
          "text/event-stream"};
}

// Streams a single tool call and then the finish reason "tool_calls". The arguments are dumped to
// a string because the chat completions protocol carries them as JSON text, not as a nested
// object.
FakeResponse toolReply(const std::string& name, const json& args) {
  json call = {{"index", 0},
               {"id", "call_" + name},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return {200,
          sse({chunk({{"role", "assistant"}, {"tool_calls", {call}}}, nullptr),
               chunk(json::object(), "tool_calls")}),
          "text/event-stream"};
}

// Content may be a plain string or a list of parts. The texts of a list are joined without a
// separator, and parts without text are skipped.
std::string messageText(const json& m) {
  if (m["content"].is_string()) return m["content"];
  std::string out;
  if (m["content"].is_array()) {
    for (const auto& p : m["content"]) {
      if (p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
    }
  }
  return out;
}

// The model: answers a compaction request with notes, the first task prompt with a context
// overflow, and after the carryover creates a file through the coder kernel and completes.
struct ScriptedModel {
  FakeServer server;
  std::mutex mu;
  // Holds the request bodies in order of arrival. The handler appends under mu, so the test takes
  // the same lock before it copies them.
  std::vector<json> bodies;
  ScriptedModel() {
    server.On("POST", "/v1/chat/completions", [this](const FakeRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      {
        std::lock_guard lock(mu);
        bodies.push_back(body);
      }
      std::string all;
      for (const auto& m : body["messages"]) all += messageText(m) + "\n";
      // Tested before the check for tools, because a carryover request that offers no tools would
      // otherwise be answered with a title.
      if (all.find("VENTREL CARRYOVER REQUEST.") != std::string::npos) {
        return textReply("CARRY NOTES 42");
      }
      // A request without tools can't be the task's own prompt; it gets a fixed title and doesn't
      // advance the script.
      if (!body.contains("tools") || body["tools"].empty()) return textReply("A title");
      auto at = all.find("SUB-SESSION CARRYOVER NOTES");
      // The notes heading tells the sub-sessions apart. Without it the request is refused with
      // status 400 and a context size error, which pushes the driver into the carryover.
      if (at == std::string::npos) {
        json error = {
            {"error",
             {{"message", "request (9000 tokens) exceeds the available context size (4096 tokens)"},
              {"type", "exceed_context_size_error"},
              {"code", 400}}}};
        return FakeResponse{400, error.dump()};
      }
      // The script keeps no step counter: the tool results in the request show how far the
      // conversation is. None means create the file, one means submit the completion, and more
      // than one ends with plain text.
      int tool_results = 0;
      for (const auto& m : body["messages"]) tool_results += m["role"] == "tool" ? 1 : 0;
      if (tool_results == 0) {
        return toolReply("coder-kernel_create_file", {{"path", "hello.txt"}, {"content", "hi\n"}});
      }
      if (tool_results == 1) {
        return toolReply(
            "coder-kernel_submit_complete",
            {{"status", "done"}, {"summary", "created hello"}, {"commit_message", "Add hello"}});
      }
      return textReply("Done.");
    });
  }
  std::string baseURL() const { return server.url() + "/v1"; }
};

// A task host with a real kernel IPC server behind it, served on a background thread, which
// collects the emitted task output in one string. The planner kernel is refused, since these tests
// run only the code stage.
class SocketHost : public TaskHost {
 public:
  explicit SocketHost(std::string dir) {
    auto s = bridge::newKernelIPCServer({.dir = std::move(dir)});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    loop = std::jthread([this] { (void)server->serve(stop); });
  }
  // Cancelling and closing make the serving thread finish. The thread is the last member, so it is
  // destroyed and thereby joined first, while the server and the context it uses still exist.
  ~SocketHost() override {
    stop.Cancel();
    server->close();
  }
  void emitTaskOutput(std::int64_t, std::string_view text, std::string_view) override {
    // The test reads out under this same mutex, so output emitted on another thread can't race
    // with the assertions.
    std::lock_guard lock(mu);
    out += text;
  }
  core::Result<bridge::kernelIPCServer*> kernelSocket(const core::Context&) override {
    return server.get();
  }
  core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      const core::Context&, std::string_view, const runtime::PlannerInit&) override {
    return core::fail("not used");
  }
  std::mutex mu;
  std::string out;
  core::Context stop;
  std::unique_ptr<bridge::kernelIPCServer> server;
  std::jthread loop;
};

// Runs a code stage end to end. The first sub-session overflows at once, the model writes
// carryover notes, and the second sub-session creates the file and submits the completion through
// the kernel tools. The recorded model requests and the leftover processes are checked afterwards.
TEST(RealOpenCode, CodeTaskThroughTheKernelWithAForcedCarryover) {
  if (!core::pathExists(kOpenCode)) {
    GTEST_SKIP() << "OpenCode is not installed: run scripts/install-deps.sh";
  }
  TempDir home;
  // A temporary HOME keeps OpenCode's config and state away from the real account. It also marks
  // the started processes, which the last check finds by this value.
  ScopedEnv env_home("HOME", home.path());
  ScopedEnv no_fetch("OPENCODE_DISABLE_MODELS_FETCH", "1");
  // With neither a URL nor a port set, configuredOpenCodeBaseURL returns an empty string and
  // SharedOpenCodeServer starts its own server instead of using one that is already running.
  ScopedEnv no_url("OPENCODE_BASE_URL", std::nullopt);
  ScopedEnv no_port("OPENCODE_PORT", std::nullopt);
  ScopedEnv no_config("OPENCODE_CONFIG", std::nullopt);
  ScopedEnv subs("VT_OPENCODE_MAX_SUBSESSIONS", std::nullopt);
  ScopedEnv turns("VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", std::nullopt);
  ScriptedModel model;
  // Defines the provider "scripted" with one model of the same name and points it at the fake
  // server. The model name scripted/scripted below selects this pair.
  home.file(".config/opencode/opencode.json",
            json{{"provider",
                  {{"scripted",
                    {{"npm", "@ai-sdk/openai-compatible"},
                     {"options", {{"baseURL", model.baseURL()}}},
                     {"models", {{"scripted", json::object()}}}}}}}}
                .dump());
  TempDir work;
  ASSERT_TRUE(git::runGit(core::Context(), work.path(), {"init", "-q"}));
  TempDir sock;
  SocketHost host(sock.path() + "/ipc");

  // The executable is named explicitly because the fallback, /proc/self/exe, would be this test
  // program, and OpenCode has to launch the real binary for the mcp-stdio commands.
  SharedOpenCodeServer shared(
      {.executable = VEXA_BINARY_PATH,
       .start = {.program = kOpenCode, .readyTimeout = std::chrono::seconds(60)},
       .logf = [](std::string_view) {}});
  api::Task task;
  task.ID = 42;
  task.ProjectID = "p7";
  task.Title = "Say hello";
  EngineOutcome got =
      executeOpenCode(host, core::Context().WithTimeout(std::chrono::seconds(240)),
                      {.Output = TaskOutput(host, 42),
                       .Task = &task,
                       .Prompt = "Create hello.txt containing hi.",
                       .Cwd = work.path(),
                       .SystemPrompt = *runtime::LoadRolePromptFile(work.path(), "code"),
                       .Model = "scripted/scripted",
                       .Stage = "code",
                       .ProjectDir = work.path(),
                       .TaskBranch = "task/42",
                       .ScopeFiles = {{.Path = "hello.txt", .Kind = "new"}},
                       .Server = &shared});
  {
    std::lock_guard lock(host.mu);
    ASSERT_FALSE(got.Err) << got.Err->message() << "\n" << host.out;
    // This output line shows that the run really went through the overflow and the reset; the
    // final result alone would look the same without them.
    EXPECT_NE(host.out.find("context overflow; reset OpenCode context for VT sub-session 2"),
              std::string::npos)
        << host.out;
  }
  EXPECT_TRUE(got.resultText().starts_with("ACTION:")) << got.resultText();
  EXPECT_NE(got.resultText().find("\"status\":\"done\""), std::string::npos) << got.resultText();
  // The file's content shows that the model's tool call was carried out in the work directory and
  // not merely answered.
  EXPECT_EQ(*core::readFile(work.path() + "/hello.txt"), "hi\n");
  ASSERT_TRUE(got.SessionRef);
  EXPECT_FALSE(got.SessionRef->SessionData.empty());

  // The compaction call saw only the carryover request, with the plugin's output limit, and the
  // next sub-session started from its notes.
  std::vector<json> bodies;
  {
    std::lock_guard lock(model.mu);
    bodies = model.bodies;
  }
  bool saw_compaction = false, saw_notes = false;
  for (const auto& b : bodies) {
    std::string all;
    for (const auto& m : b["messages"]) all += messageText(m);
    if (all.find("VENTREL CARRYOVER REQUEST.") != std::string::npos) {
      saw_compaction = true;
      for (const auto& m : b["messages"]) {
        EXPECT_TRUE(m["role"] == "system" || m["role"] == "user")
            << "chat history reached the compaction call";
      }
      EXPECT_EQ(b.value("max_tokens", 0), 5000) << b.dump().substr(0, 400);
    }
    if (all.find("SUB-SESSION CARRYOVER NOTES:\nCARRY NOTES 42") != std::string::npos)
      saw_notes = true;
  }
  EXPECT_TRUE(saw_compaction);
  EXPECT_TRUE(saw_notes);

  // The own server wants its password and knows the role agents.
  auto handle = shared.get(work.path(), "p7");
  ASSERT_TRUE(handle);
  // A client with an empty password sends no Authorization header, so the server is expected to
  // refuse it with 401.
  openCodeClient anonymous = newOpenCodeClient("");
  auto refused = openCodeDoJSONBytes(core::Context(), anonymous, "GET",
                                     handle->server->baseURL + "/agent", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status 401"), std::string::npos);
  EXPECT_TRUE(openCodeRoleAgentsReady(core::Context(), handle->client, handle->server->baseURL));
  int pid = handle->server->pid();
  // Guards the probe below: with a pid of 0, kill(-pid, 0) would address the test's own process
  // group and never report it as gone.
  ASSERT_GT(pid, 0);
  handle->server.reset();
  shared.close();
  // Killed children are reaped by init a moment later; nothing started with our HOME survives.
  EXPECT_TRUE(testing::waitFor([&] { return ::kill(-pid, 0) != 0; }))
      << "OpenCode's process group outlived close()";
  EXPECT_TRUE(testing::waitFor([&] { return testing::processesWithHome(home.path()).empty(); }))
      << "left running: " << testing::processesWithHome(home.path()).size();
}

}  // namespace
}  // namespace vexa::engines::opencode

namespace vexa::engines::opencode {
namespace {

// Cancels a task while the model is still working on its prompt, then checks that the failure is
// reported, that OpenCode itself records the abort, and that neither a compaction request nor a
// process stays behind.
TEST(RealOpenCode, CancelledTaskAbortsItsPrompt) {
  if (!core::pathExists(kOpenCode)) {
    GTEST_SKIP() << "OpenCode is not installed: run scripts/install-deps.sh";
  }
  TempDir home;
  ScopedEnv env_home("HOME", home.path());
  ScopedEnv no_fetch("OPENCODE_DISABLE_MODELS_FETCH", "1");
  ScopedEnv no_url("OPENCODE_BASE_URL", std::nullopt);
  ScopedEnv no_port("OPENCODE_PORT", std::nullopt);
  ScopedEnv no_config("OPENCODE_CONFIG", std::nullopt);
  // The fake model cancels this context from its handler. It and the released flag are declared
  // before the model, so they are destroyed after it. Later requests use fresh contexts, since
  // this one is done.
  core::Context task_ctx;
  std::atomic<bool> released{false};
  FakeServer model;
  model.On("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    // Title requests are answered at once, so only the task's own prompt triggers the
    // cancellation.
    if (!body.contains("tools") || body["tools"].empty()) return textReply("A title");
    // The model is busy when the task is cancelled.
    task_ctx.Cancel();
    // The limit of 30 seconds lets the handler end even if a failed assertion leaves the test
    // before released is set.
    testing::waitFor([&] { return released.load(); }, std::chrono::seconds(30));
    return textReply("too late");
  });
  home.file(".config/opencode/opencode.json",
            json{{"provider",
                  {{"scripted",
                    {{"npm", "@ai-sdk/openai-compatible"},
                     {"options", {{"baseURL", model.url() + "/v1"}}},
                     {"models", {{"scripted", json::object()}}}}}}}}
                .dump());
  TempDir work;
  ASSERT_TRUE(git::runGit(core::Context(), work.path(), {"init", "-q"}));
  TempDir sock;
  SocketHost host(sock.path() + "/ipc");
  SharedOpenCodeServer shared(
      {.executable = VEXA_BINARY_PATH,
       .start = {.program = kOpenCode, .readyTimeout = std::chrono::seconds(60)},
       .logf = [](std::string_view) {}});
  api::Task task;
  task.ID = 43;
  task.ProjectID = "p7";
  EngineOutcome got =
      executeOpenCode(host, task_ctx,
                      {.Output = TaskOutput(host, 43),
                       .Task = &task,
                       .Prompt = "Wait.",
                       .Cwd = work.path(),
                       .SystemPrompt = *runtime::LoadRolePromptFile(work.path(), "code"),
                       .Model = "scripted/scripted",
                       .Stage = "code",
                       .ProjectDir = work.path(),
                       .TaskBranch = "task/43",
                       .Server = &shared});
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->message().starts_with("opencode prompt: ")) << got.Err->message();
  // A failed run must still name its session, because the abort check below fetches the messages
  // by that id.
  ASSERT_TRUE(got.SessionRef);

  // The driver aborted the session: OpenCode records the prompt as aborted while the model
  // still holds the request.
  auto handle = shared.get(work.path(), "p7");
  ASSERT_TRUE(handle);
  // Polled, because the abort may be recorded some time after executeOpenCode has returned. A
  // failed fetch or an empty list just means another try.
  EXPECT_TRUE(testing::waitFor([&] {
    auto messages = fetchOpenCodeSessionMessages(
        core::Context(), handle->client, handle->server->baseURL, got.SessionRef->SessionID);
    if (!messages || messages->empty()) return false;
    const auto& info = messages->back()["info"];
    return info.contains("error") && info["error"].value("name", "") == "MessageAbortedError";
  }));
  // Only now may the model answer. Released earlier, the prompt could end normally and the check
  // above would prove nothing.
  released = true;
  // The path is openCodeCompactionRequestDir under the temporary HOME, with the session id as the
  // file name. The cancelled session must leave no request there.
  EXPECT_FALSE(core::pathExists(home.path() + "/.vntrl/state/opencode/compaction/" +
                                got.SessionRef->SessionID + ".json"));
  handle->server.reset();
  shared.close();
  EXPECT_TRUE(testing::waitFor([&] { return testing::processesWithHome(home.path()).empty(); }));
}

}  // namespace
}  // namespace vexa::engines::opencode
