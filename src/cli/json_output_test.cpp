/*
 * Runs the --json form of the commands against a fake server and checks the printed document: that
 * it is one line, that it parses, and that its members come in a fixed order. A harness supplies
 * the server's answers, a temporary home and captured streams, and run() sends a command through
 * the same lookup the help code uses. Failures are checked for their exit status and for what
 * reaches each stream.
 */
#include "cli/json_output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/operator_commands.h"
#include "core/log.h"
#include "core/signals.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// The entries leave different fields unset. The first has no probe fields, yet its object must
// still show them, and the second carries the error text that StatusMembers looks up by index.
const std::vector<engines::ProviderStatus> kEngines = {
    {.Name = "opencode", .Installed = true, .Version = "1.2.3"},
    {.Name = "llama.cpp",
     .Version = "llama.cpp",
     .ProbeURL = "http://127.0.0.1:8080/v1/models",
     .ProbeError = "connection refused"},
    {.Name = "vllm", .Version = "vllm"},
    {.Name = "ollama", .Installed = true, .Models = {"qwen3"}},
};

// Shared by the queue and run documents. The fake server sends only a few of these, four in the
// /api/tasks answer for example, so the remaining members must be present without the server
// having sent them.
const std::vector<std::string> kTaskMembers = {
    "id",           "project_id",    "title",       "description",      "type",
    "stage",        "workstream_id", "verdict",     "priority",         "status",
    "worker_id",    "result",        "retry_count", "retry_of_task_id", "root_task_id",
    "project_path", "git_url",       "git_branch",  "git_status",       "system_prompt"};
const std::vector<std::string> kEngineMembers = {"name",   "installed", "authenticated", "version",
                                                 "models", "probe_url", "probe_error"};

// Keeps the object's own order rather than sorting, so comparing the result also checks the order
// in which members are printed.
std::vector<std::string> members(const core::OJson& object) {
  std::vector<std::string> names;
  for (const auto& [k, v] : object.items()) names.push_back(k);
  return names;
}

// Members are built in the order they are declared, so home has to stay above the two overrides
// that take its path.
struct JsonHarness {
  FakeServer server;
  testing::TempDir home;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path()};
  testing::ScopedEnv home_env{"HOME", home.path()};
  testing::ScopedEnv key{"VT_API_KEY", "k"};
  std::ostringstream out, err;
  // Drops log output while the harness lives and keeps the previous sink for the destructor to put
  // back.
  core::LogSink old_sink = core::setLogSink([](std::string_view) {});

  JsonHarness() {
    // The inner handler copies body, because it runs when a request arrives, long after this
    // lambda's own parameter is gone.
    auto answer = [this](const std::string& path, std::string body) {
      server.On("GET", path, [body](const FakeRequest&) { return FakeResponse{200, body}; });
    };
    answer("/api/queue/depth", R"({"depth":2})");
    answer("/api/workers", R"([{"id":"w-1","status":"running","task_id":7,"pid":12}])");
    answer("/api/mh", R"([{"id":1,"title":"needs a look","task_title":"T","created_at":"x"}])");
    answer("/api/activity", R"([{"id":3,"action":"task.done","detail":"ok","timestamp":"x"}])");
    answer("/api/tasks", R"([{"id":7,"title":"Add a greeting","status":"running","priority":3}])");
    server.On("POST", "/api/task/create-json", [](const FakeRequest&) {
      return FakeResponse{201, R"({"id":42})"};
    });
    // Two polls tell the story of a waiting run: the first finds the task running on w-1, the
    // second finds it done with its result. The expected progress lines follow from these two
    // answers.
    server.Sequence("GET", "/api/task/42",
                    {{200, R"({"id":42,"status":"running","worker_id":"w-1"})"},
                     {200, R"({"id":42,"status":"done","result":"hello"})"}});
  }
  ~JsonHarness() { core::setLogSink(std::move(old_sink)); }

  int run(const std::string& command, std::vector<std::string> args) {
    // Handled apart from the table lookup, with a fixed engine list in place of real detection.
    if (command == "providers") {
      return runProvidersJSON(out, core::Context(), [](const core::Context&) { return kEngines; });
    }
    args.insert(args.begin(), {"--server", server.url()});
    // The 1 ms poll period keeps the waiting run short, and the fixed engines make the status
    // document independent of what the machine has installed.
    OperatorEnv env{
        .out = out, .err = err, .pollPeriod = 1ms, .detectProviders = [](const core::Context&) {
          return kEngines;
        }};
    return findOperatorCommand(command)(args, env);
  }
};

// Each command's document: one line on standard output that parses, with the documented
// members in order; nothing else on standard output.
TEST(JsonOutput, EachCommandPrintsOneDocument) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> top;  // the document's members
    std::string list;              // a list member whose first element is checked
    std::vector<std::string> element;
    std::string err;  // what goes to standard error
  };
  // The two run rows print the task itself, not a list, so their list name is empty. Their
  // progress lines are expected on standard error, which leaves standard output to the document.
  const Case cases[] = {
      {"status",
       "status",
       {"--json"},
       {"server", "queue_depth", "workers", "autostart", "engines", "role_runtime"},
       "workers",
       {"id", "project_id", "task_id", "status", "pid"},
       ""},
      {"queue", "queue", {"--json"}, {"tasks"}, "tasks", kTaskMembers, ""},
      {"logs",
       "logs",
       {"--json", "--limit", "5"},
       {"entries"},
       "entries",
       {"id", "project_id", "task_id", "worker_id", "action", "detail", "timestamp"},
       ""},
      {"review",
       "review",
       {"--json"},
       {"items"},
       "items",
       {"id", "title", "project_id", "urgency", "status", "task_title", "project_name",
        "created_at"},
       ""},
      {"run waiting",
       "run",
       {"Add a greeting", "--json"},
       kTaskMembers,
       "",
       {},
       "Task 42 created.\nWaiting for task to complete...\nStatus: running on worker w-1\n"
       "Status: done\nResult:\nhello\n"},
      {"run without waiting",
       "run",
       {"Add a greeting", "--json", "--wait=false"},
       kTaskMembers,
       "",
       {},
       "Task 42 created.\n"},
      {"providers", "providers", {"--json"}, {"engines"}, "engines", kEngineMembers, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the streams start empty and the task's answers start again at
    // "running".
    JsonHarness h;
    EXPECT_EQ(h.run(c.command, c.args), 0);
    const std::string out = h.out.str();
    // The first newline must be the last character, which rules out a second line and a missing
    // line end alike. Empty output would also pass, as npos equals size() - 1 for size 0, and is
    // left to the parse below.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    auto doc = core::parseJson(out);
    ASSERT_TRUE(doc.has_value()) << out;
    EXPECT_EQ(members(*doc), c.top);
    if (!c.list.empty()) {
      // Asserted before indexing, since an empty list has no first element to take members from.
      ASSERT_FALSE((*doc)[c.list].empty());
      EXPECT_EQ(members((*doc)[c.list][0]), c.element);
    }
    EXPECT_EQ(h.err.str(), c.err);
  }
}

TEST(JsonOutput, StatusMembers) {
  JsonHarness h;
  EXPECT_EQ(h.run("status", {"--json"}), 0);
  auto doc = core::parseJson(h.out.str());
  ASSERT_TRUE(doc.has_value());
  // Comparing the encoded text fixes the order of the members and rules out extra ones, which
  // separate lookups would not do.
  EXPECT_EQ(core::encode((*doc)["server"]),
            R"({"url":")" + h.server.url() + R"(","connected":true,"authorized":true,"error":""})");
  EXPECT_EQ((*doc)["queue_depth"], 2);
  EXPECT_EQ(members((*doc)["autostart"]), (std::vector<std::string>{"enabled", "path"}));
  EXPECT_EQ(members((*doc)["engines"][0]), kEngineMembers);
  // Index 1 is the llama.cpp entry of kEngines; its message holds no URL and must come through
  // redaction unchanged.
  EXPECT_EQ((*doc)["engines"][1]["probe_error"], "connection refused");
}

// A refused key keeps the report's exit status; a failed fetch prints nothing on standard
// output and its error on standard error, as without --json.
TEST(JsonOutput, Failures) {
  {
    JsonHarness h;
    // The answers are given in turn: one request for the depth succeeds and the next is refused
    // with 401. The document must still be printed, with authorized false and exit status 1.
    h.server.Sequence("GET", "/api/queue/depth", {{200, R"({"depth":0})"}, {401, "no"}});
    EXPECT_EQ(h.run("status", {"--json"}), 1);
    auto doc = core::parseJson(h.out.str());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["server"]["authorized"], false);
  }
  {
    JsonHarness h;
    // Takes the place of the harness's answer for this path. Both the status code and the body
    // must appear in the message.
    h.server.On("GET", "/api/mh", [](const FakeRequest&) { return FakeResponse{404, "gone"}; });
    EXPECT_EQ(h.run("review", {"--json"}), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.err.str(), "Error fetching MH items: HTTP 404: gone\n");
  }
}

}  // namespace
}  // namespace vexa::cli
