/*
 * Runs the operator commands in process against a fake HTTP server and checks the exit status, the
 * two output streams and, where they matter, the requests sent. Most tests are tables of cases: a
 * fresh CommandHarness per case, canned answers registered by path, then the command looked up
 * with findOperatorCommand and called with an OperatorEnv that points back into the harness.
 * Answers and the harness's timing fields have to be set before the command runs, since the
 * environment is built at that moment. The harness also replaces process-wide state (environment
 * variables and the log sink) for as long as it lives. The last test calls formatAge directly with
 * the fixed clock.
 */
#include "cli/operator_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include "api/client.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"
#include "worker/role_runtime.h"

namespace vexa::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;

// The fixed moment the reports are made at: 2024-05-01 12:00:00 UTC.
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 12h;

// Runs commands in process against a fake server: retry waits are skipped, the clock is
// fixed, detection gives a fixed answer and the configuration home is a temporary directory.
struct CommandHarness {
  FakeServer server;
  // Declared before the two variables below because their initializers read its path. Members are
  // destroyed in reverse order, so both variables end before the directory object does.
  testing::TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  ScopedEnv home{"HOME", config.path()};  // no ~/.vntrl/config.json unless a test writes one
  // A value found nowhere else, so a test can tell that a key came from the environment. A test
  // that needs another key, or none, declares its own ScopedEnv after the harness.
  ScopedEnv key{"VT_API_KEY", "env-key"};
  std::ostringstream out, err;
  core::Context stop;
  // Short, so that `run` passes through a scripted row of task states without real waiting. The
  // interrupt test raises it to an hour.
  core::Duration poll = 1ms;
  // Long enough that the question about connected workers stays out of ordinary `run` tests;
  // SaysOnceWhenNoWorkerIsConnected sets it to zero to bring it about.
  core::Duration no_worker_hint_after = 1h;
  std::mutex mu;
  std::vector<std::string> keys;  // API key of each client made; guarded by mu
  // Drops log lines while the harness lives. The initializer both installs the silent sink and
  // keeps the one it replaced for the destructor.
  core::LogSink old_sink = core::setLogSink([](std::string_view) {});

  // Without this the silent sink would stay installed for the tests that run later in the same
  // process.
  ~CommandHarness() { core::setLogSink(std::move(old_sink)); }

  // The result holds references to `out` and `err` and a lambda that captures `this`, so it must
  // not outlive the harness. `poll` and `no_worker_hint_after` are copied here: changing them
  // after this call has no effect on the environment already made. `stop` is different, as the
  // interrupt test cancels the harness's context during a command and expects the command's copy
  // to see it.
  OperatorEnv env() {
    return OperatorEnv{
        .out = out,
        .err = err,
        .newClient =
            [this](const std::string& url, const std::string& api_key) {
              {
                // Held just for the push, not while the client is built.
                std::lock_guard lock(mu);
                keys.push_back(api_key);
              }
              // The client is the one the commands use by default, so the requests really go over
              // HTTP to the fake server; only its sleep is replaced.
              auto client = newServerClient(url, api_key);
              client->sleep = [](const core::Context&, core::Duration) { return true; };
              return client;
            },
        .stop = stop,
        .pollPeriod = poll,
        .noWorkerHintAfter = no_worker_hint_after,
        .detectProviders =
            [](const core::Context&) {
              // One engine for each form of the report line: a version, a list of models, and two
              // not installed. The missing ones carry a Version all the same, which shows that
              // Installed decides between "installed" and "not found".
              return std::vector<setup::ProviderStatus>{
                  {.Name = "opencode", .Installed = true, .Version = "1.2.3"},
                  {.Name = "llama.cpp", .Version = "llama.cpp"},
                  {.Name = "vllm", .Version = "vllm"},
                  {.Name = "ollama", .Installed = true, .Models = {"qwen3"}},
              };
            },
        .now = [] { return kNow; },
    };
  }
  // Runs the command with --server pointing at the fake server, then the arguments.
  int run(const char* command, std::vector<std::string> args = {}) {
    // The flag goes in front because a case may contain "--", after which `--server` would be
    // taken as a positional argument.
    args.insert(args.begin(), {"--server", server.url()});
    // `command` has to be an exact command name; for any other the lookup gives nullptr and there
    // is nothing to call.
    return findOperatorCommand(command)(args, env());
  }
  // Gives the same response to each request for this method and path. The query is not part of the
  // path: logs is answered under "/api/activity" though it sends "limit=20". Tests whose answers
  // must change from call to call use server.Sequence or their own handler.
  void answer(const std::string& method, const std::string& path, FakeResponse response) {
    server.On(method, path, [response](const FakeRequest&) { return response; });
  }
};

// Builds the part of the status report that follows the server section and does not depend on the
// server. `autostart` must be a whole line with its indent and line end; the text before this tail
// must end its own line, as the tail opens with the blank line between sections.
std::string statusTail(const std::string& autostart) {
  std::string tail = "\nAutostart:\n" + autostart +
                     "\nEngines:\n"
                     "  opencode... \u2713 installed (v1.2.3)\n"
                     "  llama.cpp... \u2717 not found\n"
                     "  vllm... \u2717 not found\n"
                     "  ollama... \u2713 running (qwen3)\n"
                     "\nRole Runtime:\n";
  // Taken from the function itself, so the tests fix where these lines stand in the report and
  // leave their wording to the worker's code.
  for (const auto& line : worker::roleRuntimeSummaryLines()) tail += line + "\n";
  return tail;
}

TEST(StatusCommand, ConnectedServer) {
  CommandHarness h;
  h.answer("GET", "/api/queue/depth", {200, R"({"depth":3})"});
  // The second worker has neither task_id nor pid; the report prints 0 for both instead of leaving
  // them out.
  h.answer(
      "GET", "/api/workers",
      {200,
       R"([{"id":"w-1","status":"running","task_id":12,"pid":4321},{"id":"w-2","status":"idle"}])"});
  // XDG_CONFIG_HOME is the temporary directory, so this is where status looks for the autostart
  // entry. The same path is expected in the report, after "enabled".
  const std::string entry = core::joinPath(h.config.path(), "autostart/vexa.desktop");
  h.config.file("autostart/vexa.desktop", "[Desktop Entry]\n");
  // status takes no positional arguments, and extra ones are ignored, not refused.
  EXPECT_EQ(h.run("status", {"ignored", "positional"}), 0);
  EXPECT_EQ(h.out.str(), "=== Ventrel Status ===\n\nServer: " + h.server.url() +
                             "\n"
                             "  \u2713 connected\n"
                             "  Queue: 3 pending\n"
                             "  Workers: 2 active\n"
                             "    w-1 [running] task=12 pid=4321\n"
                             "    w-2 [idle] task=0 pid=0\n" +
                             statusTail("  \u2713 enabled (" + entry + ")\n"));
  EXPECT_EQ(h.err.str(), "");
  // One element means that one client made all the calls of the report, with the key from the
  // environment.
  EXPECT_EQ(h.keys, std::vector<std::string>{"env-key"});
}

TEST(StatusCommand, StatusCallFailingAfterPing) {
  CommandHarness h;
  // status asks for the queue depth twice: first to see whether the server answers, then for the
  // number to print. The first answer yields "connected", the second fails, so both lines appear,
  // the rest of the report still follows and the exit status is 1.
  h.server.Sequence("GET", "/api/queue/depth", {{200, R"({"depth":3})"}, {401, "expired"}});
  EXPECT_EQ(h.run("status"), 1);
  EXPECT_EQ(h.out.str(), "=== Ventrel Status ===\n\nServer: " + h.server.url() +
                             "\n  \u2713 connected\n"
                             "  \u2717 unauthorized: the server refused the API key (HTTP 401): "
                             "pass --api-key or set VT_API_KEY\n" +
                             statusTail("  \u2717 not configured\n"));
}

TEST(StatusCommand, StoppedServerStillReportsTheRest) {
  CommandHarness h;
  std::string url;
  {
    // Started just to obtain a well-formed local URL; leaving the block stops the server, so
    // nothing answers there.
    FakeServer gone;
    url = gone.url();
  }
  // Called directly because h.run() would put the harness's live server in front.
  EXPECT_EQ(findOperatorCommand("status")({"--server", url}, h.env()), 1);
  const std::string head = "=== Ventrel Status ===\n\nServer: " + url + "\n  \u2717 unreachable: ";
  const std::string tail = statusTail("  \u2717 not configured\n");
  const std::string got = h.out.str();
  // The text of a connection error depends on the system, so the report is checked from both ends
  // and the piece between them just for its shape.
  EXPECT_TRUE(got.starts_with(head)) << got;
  EXPECT_TRUE(got.ends_with(tail)) << got;
  // One line for the error between the two.
  ASSERT_GE(got.size(), head.size() + tail.size());
  // The size check above matters here: if head and tail overlapped, this unsigned length would
  // wrap to a huge number.
  std::string error = got.substr(head.size(), got.size() - head.size() - tail.size());
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  // The error names the path of the call that failed, which is the first one status makes.
  EXPECT_NE(error.find("/api/queue/depth"), std::string::npos) << error;
}

// Reports a worker on this machine has not delivered yet are counted from ~/.vntrl/outbox, also
// while the server is down.
TEST(StatusCommand, CountsTheTaskReportsWaitingOnThisMachine) {
  CommandHarness h;
  std::string url;
  {
    FakeServer gone;
    url = gone.url();
  }
  h.config.file(".vntrl/outbox/0000000001-task-6.json", "{}", 0600);
  h.config.file(".vntrl/outbox/0000000002-task-7.json", "{}", 0600);
  // This name ends in .corrupt, not .json, so the report counts two of the three files.
  h.config.file(".vntrl/outbox/0000000000-task-5.json.corrupt", "x", 0600);
  EXPECT_EQ(findOperatorCommand("status")({"--server", url}, h.env()), 1);
  // The line stands between the server section and the autostart section. The exit status of 1
  // above comes from the unreachable server, not from the waiting reports.
  const std::string want = "  Task reports waiting to be sent: 2 (in " + h.config.path() +
                           "/.vntrl/outbox)\n" + statusTail("  \u2717 not configured\n");
  EXPECT_TRUE(h.out.str().ends_with(want)) << h.out.str();
}

// A server URL given with credentials is shown with them hidden, by every command, whether the
// server answers or not.
TEST(OperatorCommands, ServerURLCredentialsAreNeverPrinted) {
  std::string stopped;
  {
    FakeServer gone;
    stopped = gone.url();
  }
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool live;  // the fake server, else a stopped one
  };
  const Case cases[] = {
      {"status, answering", {"status"}, true},
      {"status, unreachable", {"status"}, false},
      {"queue, unreachable", {"queue"}, false},
      {"logs, unreachable", {"logs"}, false},
      {"review, unreachable", {"review"}, false},
      {"run, unreachable", {"run", "title"}, false},
      {"cancel, unreachable", {"cancel", "5"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("GET", "/api/queue/depth", {200, R"({"depth":0})"});
    const std::string host = (c.live ? h.server.url() : stopped).substr(std::strlen("http://"));
    // Two shapes: a name with a password, and a token alone in the place of the name. Hiding just
    // what follows the colon would let the second through.
    for (const std::string userinfo : {"user:s3cret-pw", "t0ken-as-user"}) {
      // The harness serves both shapes, so the streams are emptied to let `printed` hold the
      // output of one run.
      h.out.str("");
      h.err.str("");
      std::vector<std::string> args = {"--server", "http://" + userinfo + "@" + host};
      // The first element is the command word, which goes to the lookup; the others follow the
      // `--server` flag.
      args.insert(args.end(), c.command.begin() + 1, c.command.end());
      (void)findOperatorCommand(c.command[0])(args, h.env());
      const std::string printed = h.out.str() + h.err.str();
      EXPECT_EQ(printed.find("s3cret-pw"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("t0ken-as-user"), std::string::npos) << printed;
      if (c.command[0] == "status") {
        // Both shapes print the same mask, and the host and port stay readable. Only status is
        // checked for this, as it prints the server line on each run.
        EXPECT_TRUE(
            printed.starts_with("=== Ventrel Status ===\n\nServer: http://xxxxx@" + host + "\n"))
            << printed;
      }
    }
  }
}

// A JSON null counts as an empty list. In the full case item 7 was created at 10:30, 90 minutes
// before the fixed noon, and is shown as "1h ago". Item 8 has no task title, so "(no task)" is
// printed; it has no project name, so the project id takes its place; its date cannot be read and
// is printed as it came. When the call or the decoding fails, the message goes to `err`, `out`
// stays empty and the status is 1.
TEST(ReviewCommand, Reports) {
  struct Case {
    const char* name;
    FakeResponse answer;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"no items", {200, "[]"}, 0, "No pending items requiring review.\n", ""},
      {"null list", {200, "null"}, 0, "No pending items requiring review.\n", ""},
      {"items",
       {200,
        R"([{"id":7,"title":"Merge conflict","project_id":"p-1","project_name":"Shop","urgency":"high","task_title":"Add cart","created_at":"2024-05-01T10:30:00Z"},
                 {"id":8,"title":"Key expired","project_id":"p-2","urgency":"low","created_at":"yesterday"}])"},
       0,
       "=== Pending Review Items (2) ===\n\n"
       "[7] Add cart\n"
       "    Project: Shop  |  Urgency: high  |  Age: 1h ago\n"
       "    Reason:  Merge conflict\n\n"
       "[8] (no task)\n"
       "    Project: p-2  |  Urgency: low  |  Age: yesterday\n"
       "    Reason:  Key expired\n\n",
       ""},
      {"server error", {500, "boom"}, 1, "", "Error fetching MH items: HTTP 500: boom\n"},
      {"undecodable",
       {200, R"({"id":7})"},
       1,
       "",
       "Error fetching MH items: json: cannot unmarshal object into []MHItem\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("GET", "/api/mh", c.answer);
    EXPECT_EQ(h.run("review"), c.exit_code);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

// The first entry is from 11:59:01, which is 59 seconds before noon; the second is three days and
// almost four hours old and is cut to "3d". An entry without detail has no indented line. Without
// a flag the query asks for 20 entries, and a flag may be written with one dash, as in "-limit=5".
TEST(LogsCommand, Reports) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FakeResponse answer;
    int exit_code;
    std::string query, out, err;
  };
  const Case cases[] = {
      {"no entries", {}, {200, "[]"}, 0, "limit=20", "No activity log entries found.\n", ""},
      {"entries with and without detail",
       {"--limit", "2"},
       {200,
        R"([{"id":2,"action":"task.completed","detail":"task 12 done","timestamp":"2024-05-01 11:59:01"},
                 {"id":1,"action":"worker.registered","timestamp":"2024-04-28T08:00:00.5"}])"},
       0,
       "limit=2",
       "=== Recent Activity (2) ===\n\n"
       "[59s ago] task.completed\n"
       "    task 12 done\n\n"
       "[3d ago] worker.registered\n\n",
       ""},
      {"server error",
       {"-limit=5"},
       {403, "forbidden"},
       1,
       "limit=5",
       "",
       "Error fetching activity log: HTTP 403: forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("GET", "/api/activity", c.answer);
    EXPECT_EQ(h.run("logs", c.args), c.exit_code);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
    auto sent = h.server.requests("GET", "/api/activity");
    // Stops the test before sent[0] is read from an empty list.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].query, c.query);
  }
}

TEST(QueueCommand, Reports) {
  // The limit for a title is 60 bytes. This one fits and is printed whole; the next, one byte
  // longer, becomes its first 57 bytes and "...", which makes 60 again.
  const std::string sixty(60, 't');
  const std::string sixty_one = "x" + sixty;
  struct Case {
    const char* name;
    std::string running, queued;
    int exit_code;
    std::string out, err;
  };
  // The status is padded to 8 columns and the priority to 2, each followed by two blanks: "queued"
  // gets four blanks, "pri=3" three. A longer value such as "verylongstatus" is not cut and pushes
  // the rest of its row to the right. Running tasks come before queued ones.
  const Case cases[] = {
      {"empty", "[]", "null", 0, "Queue is empty.\n", ""},
      {"running then queued",
       R"([{"id":12,"status":"running","priority":10,"title":")" + sixty_one + R"("}])",
       R"([{"id":13,"status":"queued","priority":3,"title":")" + sixty +
           R"("},{"id":14,"status":"verylongstatus","priority":100,"title":"Ünïcode"}])",
       0,
       "=== Task Queue (3) ===\n\n"
       "[12] running   pri=10  " +
           sixty_one.substr(0, 57) +
           "...\n"
           "[13] queued    pri=3   " +
           sixty +
           "\n"
           "[14] verylongstatus  pri=100  Ünïcode\n",
       ""},
      {"queued list fails", "[]", "", 1, "", "Error fetching tasks: HTTP 502: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    // The command makes two calls to this path, told apart by the query: the running tasks, and
    // the queued ones.
    h.server.On("GET", "/api/tasks", [&](const FakeRequest& r) {
      if (r.query == "status=running") return FakeResponse{200, c.running};
      // A case without a queued body gets a 502 for that list. The running list has arrived by
      // then, yet the command prints just the error and no partial or empty queue.
      return c.queued.empty() ? FakeResponse{502, ""} : FakeResponse{200, c.queued};
    });
    EXPECT_EQ(h.run("queue"), c.exit_code);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

TEST(QueueCommand, CutsLongTitlesOnACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";  // 80 bytes: byte 57 is inside a character
  CommandHarness h;
  // The same row answers both the running and the queued call, so the test looks for the row in
  // the output instead of comparing the whole text.
  h.answer("GET", "/api/tasks",
           {200, R"([{"id":1,"status":"queued","priority":1,"title":")" + accents + R"("}])"});
  EXPECT_EQ(h.run("queue"), 0);
  // The cut at 57 bytes would split the 29th letter, so it moves back to byte 56, which leaves 28
  // whole letters of two bytes each.
  EXPECT_NE(h.out.str().find("  " + accents.substr(0, 56) + "...\n"), std::string::npos)
      << h.out.str();
}

// Text from the server never reaches the terminal as control characters, in any command.
TEST(OperatorCommands, ServerTextCannotDriveTheTerminal) {
  const std::string hostile = R"(\u001b]0;owned\u0007\u001b]52;c;ZXZpbA==\u0007\u001b[2J\u009b8m)";
  const std::string escaped = R"(\x1b]0;owned\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\u009b8m)";
  // The 500 case holds raw control bytes in a body that is not JSON, so it covers the error
  // message; the others cover the fields of each report.
  struct Case {
    const char* command;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"queue", "GET", "/api/tasks",
       R"([{"id":1,"status":"q","priority":1,"title":")" + hostile + R"("}])", 200},
      {"queue", "GET", "/api/tasks", "\x1b[2Jbroken\x1b]52;c;eA==\x07", 500},
      {"logs", "GET", "/api/activity",
       R"([{"timestamp":")" + hostile + R"(","action":")" + hostile + R"(","detail":")" + hostile +
           R"("}])",
       200},
      {"review", "GET", "/api/mh",
       R"([{"id":1,"task_title":")" + hostile + R"(","title":")" + hostile + R"("}])", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.status));
    CommandHarness h;
    h.answer(c.method, c.path, {c.status, c.body});
    h.run(c.command);
    const std::string printed = h.out.str() + h.err.str();
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    // U+009B starts a control sequence by itself, without ESC, so looking for ESC alone would miss
    // it.
    EXPECT_EQ(printed.find("\u009b"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
    // The body of the 500 case is a different text, so for that one only the absence of control
    // characters is checked.
    if (c.status == 200) {
      EXPECT_NE(printed.find(escaped), std::string::npos) << printed;
    }
  }
}

TEST(QueueCommand, StatusColumnCountsCharacters) {
  CommandHarness h;
  h.answer("GET", "/api/tasks", {200, R"([{"id":1,"status":"läuft","priority":1,"title":"t"}])"});
  EXPECT_EQ(h.run("queue"), 0);
  // "läuft" has five characters in six bytes. Padded to 8 columns and followed by two blanks it
  // gets five blanks; counting bytes would give four and shift the column.
  EXPECT_NE(h.out.str().find("[1] läuft     pri=1   t\n"), std::string::npos) << h.out.str();
}

// Checks the exact JSON body that `run` sends, then the output with and without waiting. Flags may
// stand on either side of the title, and "--" lets a title begin with a dash.
TEST(RunCommand, CreatesTheTask) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;  // sent to create-json
    bool waits;
  };
  const Case cases[] = {
      {"flags before the title",
       {"--priority", "5", "Add search"},
       R"({"description":"","priority":5,"project_id":"ventrel","title":"Add search"})",
       true},
      {"flags after the title",
       {"Add search", "--priority", "5", "--wait=false"},
       R"({"description":"","priority":5,"project_id":"ventrel","title":"Add search"})",
       false},
      {"double dash before a title that starts with a dash",
       {"--priority", "4", "--", "--wait is broken"},
       R"({"description":"","priority":4,"project_id":"ventrel","title":"--wait is broken"})",
       true},
      {"no waiting",
       {"--wait=false", "Add search"},
       R"({"description":"","priority":3,"project_id":"ventrel","title":"Add search"})",
       false},
      {"description only",
       {"Add search", "--description", " Search by title. "},
       R"({"description":"Search by title.","priority":3,"project_id":"ventrel","title":"Add search"})",
       true},
      {"description and repeated scope anywhere on the line",
       {"--scope", "new:hello.txt", "Add hello", "--description=Write hello", "--scope",
        " src/app.go ", "--scope=existing:README.md"},
       R"({"description":"Write hello\n\n\u003c!-- meta: {\"scope_files\":[)"
       R"({\"path\":\"hello.txt\",\"kind\":\"new\"},)"
       R"({\"path\":\"src/app.go\",\"kind\":\"existing\"},)"
       R"({\"path\":\"README.md\",\"kind\":\"existing\"}]} --\u003e",)"
       R"("priority":3,"project_id":"ventrel","title":"Add hello"})",
       true},
      {"scope without a description",
       {"Add hello", "--scope", "new:docs/hello.md"},
       R"({"description":"\u003c!-- meta: {\"scope_files\":[)"
       R"({\"path\":\"docs/hello.md\",\"kind\":\"new\"}]} --\u003e",)"
       R"("priority":3,"project_id":"ventrel","title":"Add hello"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("POST", "/api/task/create-json", {201, R"({"id":42})"});
    // Four polls with three different states. The repeated "queued" must not print a second line,
    // and "done" must end the polling.
    h.server.Sequence("GET", "/api/task/42",
                      {{200, R"({"id":42,"status":"queued"})"},
                       {200, R"({"id":42,"status":"queued"})"},
                       {200, R"({"id":42,"status":"running","worker_id":"w-1"})"},
                       {200, R"({"id":42,"status":"done","result":"All green.\nPR opened."})"}});
    EXPECT_EQ(h.run("run", c.args), 0);
    auto sent = h.server.requests("POST", "/api/task/create-json");
    // More than one request would mean that the task was created twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    if (c.waits) {
      EXPECT_EQ(h.out.str(),
                "Task 42 created.\nWaiting for task to complete...\nStatus: queued\n"
                "Status: running on worker w-1\nStatus: done\nResult:\nAll green.\nPR opened.\n");
      // One request for each scripted answer: the unchanged state is polled again, and nothing is
      // asked after the end state.
      EXPECT_EQ(h.server.requests("GET", "/api/task/42").size(), 4u);
    } else {
      EXPECT_EQ(h.out.str(), "Task 42 created.\n");
      // With `--wait=false` the command ends after the create call and does not ask for the task
      // at all.
      EXPECT_TRUE(h.server.requests("GET", "/api/task/42").empty());
    }
    EXPECT_EQ(h.err.str(), "");
  }
}

TEST(RunCommand, EndingsAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Left at the default in cases that end before the request is made.
    FakeResponse create, task;
    int exit_code;
    std::string out, err;
  };
  // A missing title prints the usage and gives 1, while a scope that is blank after its "new:"
  // prefix is a bad flag value and gives 2. A failed task shows its result under "Error:"; a
  // rejected one without a result says that no reason was given. If the poll itself fails, the
  // lines already printed stay on `out` and the error goes to `err`.
  const Case cases[] = {
      {"no title",
       {"--priority", "2"},
       {},
       {},
       1,
       "",
       "Usage: vexa run [flags] \"title\"\nRun \"vexa help run\" for its flags and examples.\n"},
      {"scope without a path",
       {"t", "--scope", " new: "},
       {},
       {},
       2,
       "",
       "Error: --scope needs a file path (got \" new: \")\n"},
      {"failed task shows its error",
       {"t"},
       {200, R"({"id":5})"},
       {200, R"({"status":"failed","result":"partial"})"},
       1,
       "Task 5 created.\nWaiting for task to complete...\nStatus: failed\nError:\npartial\n",
       ""},
      {"rejected task without a reason",
       {"t"},
       {200, R"({"id":5})"},
       {200, R"({"status":"rejected"})"},
       3,
       "Task 5 created.\nWaiting for task to complete...\nStatus: rejected\n"
       "(the server gave no reason)\n",
       ""},
      {"create fails",
       {"t"},
       {400, "bad title"},
       {},
       1,
       "",
       "Error creating task: HTTP 400: bad title\n"},
      {"fetch fails",
       {"t"},
       {200, R"({"id":5})"},
       {404, "gone"},
       1,
       "Task 5 created.\nWaiting for task to complete...\n",
       "Error fetching task 5: HTTP 404: gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("POST", "/api/task/create-json", c.create);
    // Fixed at 5 because each successful create answer in the table gives that id.
    h.answer("GET", "/api/task/5", c.task);
    EXPECT_EQ(h.run("run", c.args), c.exit_code);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

// A task that stays queued while the server lists no connected client is said to wait for a
// worker, once; a server that lists one, or has no such list, or a task that runs, says nothing.
TEST(RunCommand, SaysOnceWhenNoWorkerIsConnected) {
  // SERVER is a marker: the address is known only once a harness has been made for the case, and
  // is put in further down.
  const std::string hint =
      "No worker is connected to SERVER, so task 7 waits in the queue; "
      "start one with \"vexa --worker\".\n";
  struct Case {
    const char* name;
    std::optional<FakeResponse> clients;  // the answer to GET /api/clients; nullopt: 404
    std::vector<std::string> states;      // the task's state at each poll
    bool hinted;
    std::size_t client_calls;
  };
  const Case cases[] = {
      {"no client", FakeResponse{200, "[]"}, {"queued", "queued", "queued", "done"}, true, 1},
      {"a client",
       FakeResponse{200, R"([{"email":"ada","last_heartbeat":"2024-05-01T11:59:30Z"}])"},
       {"queued", "queued", "done"},
       false,
       1},
      {"a server without the list", std::nullopt, {"queued", "queued", "done"}, false, 1},
      {"a task that runs at once", FakeResponse{200, "[]"}, {"running", "done"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    // With no delay the question is due as soon as a poll finds the task queued.
    h.no_worker_hint_after = 0s;
    h.answer("POST", "/api/task/create-json", {200, R"({"id":7})"});
    std::vector<FakeResponse> polls;
    for (const auto& state : c.states) {
      // worker_id is sent in each state, also while queued, so the hint must depend on the task's
      // state and not on that field.
      polls.push_back({200, R"({"id":7,"status":")" + state + R"(","worker_id":"w-1"})"});
    }
    h.server.Sequence("GET", "/api/task/7", polls);
    if (c.clients) h.answer("GET", "/api/clients", *c.clients);
    EXPECT_EQ(h.run("run", {"t"}), 0);
    std::string want = c.hinted ? hint : "";
    // A case without a hint has an empty text, where the marker is not found, so `err` must then
    // be empty.
    if (auto at = want.find("SERVER"); at != std::string::npos) {
      want.replace(at, 6, h.server.url());
    }
    EXPECT_EQ(h.err.str(), want);
    // One call although the task is polled as queued two or three times: the server is asked once,
    // whatever it answers. A task that is running at the first poll causes no call.
    EXPECT_EQ(h.server.requests("GET", "/api/clients").size(), c.client_calls);
    EXPECT_TRUE(core::contains(h.out.str(), "Status: done\n")) << h.out.str();
  }
}

TEST(RunCommand, InterruptEndsTheWaitAtOnce) {
  CommandHarness h;
  h.poll = 1h;  // only the interrupt can end this wait in time
  // The interrupt arrives while the create request is under way. That request still completes, so
  // the user learns the task's id, and the wait then ends before it starts.
  h.server.On("POST", "/api/task/create-json", [&](const FakeRequest&) {
    h.stop.Cancel();
    return FakeResponse{200, R"({"id":6})"};
  });
  EXPECT_EQ(h.run("run", {"t"}), core::kInterruptedStatus);
  EXPECT_EQ(h.out.str(), "Task 6 created.\nWaiting for task to complete...\n");
  // An interrupt stops the waiting and not the task, so the message gives the command that would
  // cancel it.
  EXPECT_EQ(h.err.str(), "\nTask 6 is still queued on the server. To stop it: vexa cancel 6\n");
  // The interrupt is noticed before the first poll; no request for the task is sent.
  EXPECT_TRUE(h.server.requests("GET", "/api/task/6").empty());
}

TEST(CancelCommand, Reports) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FakeResponse answer;
    int exit_code;
    std::string out, err;
  };
  // The whole argument must be a number: "12abc" is refused, not read as 12. Twenty nines exceed
  // the largest 64-bit integer and get a message of their own. A missing or bad id gives 1, unlike
  // a bad flag, which gives 2.
  const Case cases[] = {
      {"cancelled", {"9"}, {200, ""}, 0, "Task 9 cancelled.\n", ""},
      {"no id", {}, {}, 1, "", "Usage: vexa cancel <task-id>\n"},
      {"not a number",
       {"12abc"},
       {},
       1,
       "",
       "Invalid task ID \"12abc\": parsing \"12abc\": invalid syntax\n"},
      {"too large",
       {"99999999999999999999"},
       {},
       1,
       "",
       "Invalid task ID \"99999999999999999999\": parsing \"99999999999999999999\": value out of "
       "range\n"},
      {"refused",
       {"9"},
       {409, "already done"},
       1,
       "",
       "Error cancelling task 9: HTTP 409: already done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.answer("POST", "/api/task/9/cancel", c.answer);
    EXPECT_EQ(h.run("cancel", c.args), c.exit_code);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

// The mistakes a user makes first, against a server that takes only "good-key": what each
// command prints and the exit status it gives.
TEST(OperatorCommands, MistakesAndEndingsSayWhatHappened) {
  // Shared by two cases: the sentence is the same in each command and only the words before it
  // differ. The server's own 401 body is not shown.
  const std::string refused =
      "the server refused the API key (HTTP 401): pass --api-key or set VT_API_KEY";
  // Chooses the URL given to the command: the fake server's, the same with a slash added, or that
  // of a stopped server.
  enum class Server { Live, TrailingSlash, Stopped };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> key;  // VT_API_KEY
    Server server;
    int exit_code;
    // `out_has` need only occur somewhere in the output, while `err` has to match completely.
    std::string out_has, err;
  };
  const Case cases[] = {
      {"wrong key, status",
       {"status"},
       "bad-key",
       Server::Live,
       1,
       "  \u2717 unauthorized: " + refused + "\n",
       ""},
      {"no key, run",
       {"run", "done"},
       std::nullopt,
       Server::Live,
       1,
       "",
       "Error creating task: " + refused + "\n"},
      {"wrong port, status",
       {"status"},
       "good-key",
       Server::Stopped,
       1,
       "  \u2717 unreachable: ",
       ""},
      {"trailing slash",
       {"run", "done"},
       "good-key",
       Server::TrailingSlash,
       0,
       "Status: done\nResult:\nmerged\n",
       ""},
      {"failed task",
       {"run", "failed"},
       "good-key",
       Server::Live,
       1,
       "Status: failed\nError:\ntests fail\n",
       ""},
      {"rejected task",
       {"run", "rejected"},
       "good-key",
       Server::Live,
       3,
       "Status: rejected\nReason:\nout of scope\n",
       ""},
      {"cancelled task",
       {"run", "cancelled"},
       "good-key",
       Server::Live,
       3,
       "Status: cancelled\nReason:\nby the user\n",
       ""},
      {"cancel of a stopped task",
       {"cancel", "3"},
       "good-key",
       Server::Live,
       1,
       "",
       "Error cancelling task 3: the task has already been stopped\n"},
      {"JSON error body",
       {"cancel", "1"},
       "good-key",
       Server::Live,
       1,
       "",
       "Error cancelling task 1: HTTP 409: task is done\n"},
  };
  // Title, id, end state and result text of each task the server knows.
  const std::vector<std::tuple<std::string, int, std::string, std::string>> tasks = {
      {"done", 1, "done", "merged"},
      {"failed", 2, "failed", "tests fail"},
      {"rejected", 3, "rejected", "out of scope"},
      {"cancelled", 4, "cancelled", "by the user"},
  };
  std::string stopped;
  {
    FakeServer gone;
    stopped = gone.url();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    // Takes the place of the harness's "env-key", or removes the variable for nullopt. It is
    // declared after `h`, so it is undone first and the harness then restores the value from
    // before the test.
    ScopedEnv key("VT_API_KEY", c.key);
    // Registers an answer that needs the right key and is a 401 otherwise. The response is
    // captured by value because the handler is called long after this helper has returned.
    auto guarded = [&h](const std::string& method, const std::string& path, FakeResponse ok) {
      h.server.On(method, path, [ok](const FakeRequest& r) {
        if (r.header("X-API-Key") != "good-key") return FakeResponse{401, R"({"error":"no"})"};
        return ok;
      });
    };
    guarded("GET", "/api/queue/depth", {200, R"({"depth":0})"});
    guarded("GET", "/api/workers", {200, "[]"});
    guarded("GET", "/api/mh", {200, "[]"});
    for (const auto& [title, id, status, result] : tasks) {
      const std::string path = "/api/task/" + std::to_string(id);
      guarded("GET", path,
              {200, R"({"id":)" + std::to_string(id) + R"(,"status":")" + status +
                        R"(","result":")" + result + R"("})"});
      // The command treats these refusals differently. "task is done" is taken out of the JSON
      // body and printed after "HTTP 409:", while "task is rejected", the answer for task 3, is
      // reported as a task that has already been stopped.
      guarded("POST", path + "/cancel", {409, R"({"error":"task is )" + status + R"("})"});
    }
    // The title chooses the task: `run failed` gets id 2, and the polls of /api/task/2 then answer
    // with the state "failed".
    h.server.On("POST", "/api/task/create-json", [&tasks](const FakeRequest& r) {
      if (r.header("X-API-Key") != "good-key") return FakeResponse{401, "no"};
      for (const auto& [title, id, status, result] : tasks) {
        // The closing quote is part of the search, so the title has to match to its end and not
        // just begin the same way.
        if (r.body.find(R"("title":")" + title + '"') != std::string::npos) {
          return FakeResponse{200, R"({"id":)" + std::to_string(id) + "}"};
        }
      }
      return FakeResponse{400, "unknown title"};
    });
    std::string url = c.server == Server::Stopped ? stopped : h.server.url();
    // The added slash must not end up in the request paths: this run still has to reach the create
    // call and then /api/task/1.
    if (c.server == Server::TrailingSlash) url += "/";
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    args.insert(args.begin(), {"--server", url});
    EXPECT_EQ(findOperatorCommand(c.args[0])(args, h.env()), c.exit_code);
    EXPECT_NE(h.out.str().find(c.out_has), std::string::npos) << h.out.str();
    EXPECT_EQ(h.err.str(), c.err);
  }
}

TEST(OperatorCommands, FlagErrorsHelpAndKeys) {
  for (const char* name : {"status", "review", "logs", "queue", "run", "cancel"}) {
    SCOPED_TRACE(name);
    CommandHarness help;
    EXPECT_EQ(findOperatorCommand(name)({"-h"}, help.env()), 0);
    const std::string text = help.out.str();
    // rfind with position 0 can match only at the start, so this checks how the help begins.
    EXPECT_EQ(text.rfind(std::string("Usage: vexa ") + name + " [flags]", 0), 0u) << text;
    EXPECT_NE(text.find("\nFlags:\n  --server URL"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExamples:\n  vexa " + std::string(name)), std::string::npos) << text;
    // The key from the environment is never shown as a default.
    EXPECT_EQ(text.find("env-key"), std::string::npos);
    EXPECT_NE(text.find(std::string("else ") + core::DefaultServerURL + ")"), std::string::npos);

    // The unknown flag is tried alone and after a positional argument, since flags are read on
    // both sides of it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"7", "--bogus"}}) {
      // Made while `help` is still alive. The two nest, so this one's destructor puts back the log
      // sink that `help` installed.
      CommandHarness h;
      EXPECT_EQ(findOperatorCommand(name)(args, h.env()), 2);
      // The error and the complete help go to `out`, with a blank line between them.
      EXPECT_EQ(h.out.str(), "flag provided but not defined: --bogus\n\n" + text);
      // The flags are checked before a client is made, so a mistyped flag cannot lead to a
      // request.
      EXPECT_TRUE(h.keys.empty());
    }
  }
  EXPECT_EQ(findOperatorCommand("providers"), nullptr);
  // The lookup distinguishes upper and lower case.
  EXPECT_EQ(findOperatorCommand("Status"), nullptr);

  CommandHarness h;
  h.answer("GET", "/api/mh", {200, "[]"});
  EXPECT_EQ(h.run("review", {"--api-key", "flag-key"}), 0);
  // The flag wins over the "env-key" that the harness puts in the environment.
  EXPECT_EQ(h.keys, std::vector<std::string>{"flag-key"});
  EXPECT_EQ(h.server.requests("GET", "/api/mh")[0].header("X-API-Key"), "flag-key");
}

TEST(OperatorCommands, FlagsAfterThePositional) {
  CommandHarness h;
  h.answer("POST", "/api/task/create-json", {201, R"({"id":42})"});
  h.answer("POST", "/api/task/3/cancel", {200, "{}"});
  const std::string url = h.server.url();
  // Called without h.run(), which would put `--server` first; here the server and the key have to
  // be found after the title.
  EXPECT_EQ(findOperatorCommand("run")(
                {"x", "--priority", "5", "--api-key", "K", "--wait=false", "--server", url},
                h.env()),
            0);
  auto created = h.server.requests("POST", "/api/task/create-json");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body,
            R"({"description":"","priority":5,"project_id":"ventrel","title":"x"})");
  EXPECT_EQ(created[0].header("X-API-Key"), "K");

  EXPECT_EQ(findOperatorCommand("cancel")({"3", "--server", url}, h.env()), 0);
  EXPECT_EQ(h.server.requests("POST", "/api/task/3/cancel").size(), 1u);
  // Both commands wrote to the same harness, so the output of the first is still there.
  EXPECT_EQ(h.out.str(), "Task 42 created.\nTask 3 cancelled.\n");
  EXPECT_EQ(h.err.str(), "");
}

// The server and key come from the flag, then VT_API_KEY, then ~/.vntrl/config.json, then the
// built-in server, as for the worker.
// A server address without a scheme is refused before any request, saying where it came from:
// the flag's with the command's help, the configuration file's with the file's path.
TEST(OperatorCommands, ServerAddressWithoutAScheme) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file_server;  // in ~/.vntrl/config.json when not empty
    std::string out_starts;
  };
  const Case cases[] = {
      {"flag",
       {"--server", "127.0.0.1:9000"},
       "",
       "invalid value \"127.0.0.1:9000\" for flag --server: server address must start with "
       "http:// or https://\n\nUsage: vexa queue [flags]\n"},
      {"configuration file",
       {},
       "vt.example.org",
       "server \"vt.example.org\" in CONFIG: server address must start with http:// or "
       "https://; pass --server or correct the file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    if (!c.file_server.empty()) {
      // The configured server is used because this case passes no `--server`, and the harness's
      // HOME leads to this file.
      h.config.file(".vntrl/config.json", R"({"server":")" + c.file_server + R"(","token":"t"})");
    }
    // Set by the wrapped factory below, to prove that the address is refused before a client
    // exists.
    bool made = false;
    OperatorEnv env = h.env();
    env.newClient = [&](const std::string& url, const std::string& api_key) {
      made = true;
      return newServerClient(url, api_key);
    };
    EXPECT_EQ(findOperatorCommand("queue")(c.args, env), 2);
    std::string want = c.out_starts;
    // The marker stands for the file's path, which differs for each harness. That case has a fixed
    // message and is compared whole; the flag's message is followed by the help, so just its start
    // is compared.
    if (auto at = want.find("CONFIG"); at != std::string::npos) {
      want.replace(at, 6, h.config.path() + "/.vntrl/config.json");
      EXPECT_EQ(h.out.str(), want);
    } else {
      EXPECT_TRUE(h.out.str().starts_with(want)) << h.out.str();
    }
    EXPECT_EQ(h.err.str(), "");
    EXPECT_FALSE(made);
  }
}

TEST(OperatorCommands, ServerAndKeyResolution) {
  const std::string kFileServer = "http://127.0.0.1:1/from-file";
  const std::string kFlagServer = "http://127.0.0.1:2/from-flag";
  struct Case {
    const char* name;
    bool config_file;
    std::optional<std::string> env_key;
    std::vector<std::string> args;
    std::string want_server, want_key;
  };
  // Server and key are resolved separately: a `--server` flag still goes with the file's token,
  // and a key from the environment with the file's server. In the last case no file is written, so
  // the built-in address is used.
  const Case cases[] = {
      {"file's server and token without flag or env", true, std::nullopt, {}, kFileServer,
       "file-token"},
      {"env key over the file's token", true, "env-key", {}, kFileServer, "env-key"},
      {"flag key over env", true, "env-key", {"--api-key", "flag-key"}, kFileServer, "flag-key"},
      {"flag server over the file's", true, std::nullopt, {"--server", kFlagServer}, kFlagServer,
       "file-token"},
      {"built-in server without a file", false, "env-key", {}, core::DefaultServerURL,
       "env-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    // Hides the harness's "env-key"; with nullopt the file's token can come into use.
    ScopedEnv key{"VT_API_KEY", c.env_key};
    if (c.config_file) {
      h.config.file(".vntrl/config.json",
                    R"({"server":")" + kFileServer + R"(","token":"file-token"})");
    }
    h.answer("GET", "/api/mh", {200, "[]"});
    std::vector<std::pair<std::string, std::string>> made;
    OperatorEnv env = h.env();
    // Every client talks to the fake server; what matters is what it was made with.
    env.newClient = [&](const std::string& url, const std::string& api_key) {
      // Records what the command resolved, before the address is swapped for the fake server's.
      made.emplace_back(url, api_key);
      return newServerClient(h.server.url(), api_key);
    };
    // `out` is shown on failure because a refused flag or server address is reported there.
    EXPECT_EQ(findOperatorCommand("review")(c.args, env), 0) << h.out.str();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, c.want_server);
    EXPECT_EQ(made[0].second, c.want_key);
  }
}

// Text that does not fit a known layout comes back unchanged: a day or hour that does not exist, a
// month of one digit, a date without a time, words after the time, or a zone after a blank
// separator.
TEST(FormatAge, Layouts) {
  struct Case {
    const char* name;
    std::string timestamp, want;
  };
  // Zones are applied first: 14:00+02:00 is noon UTC, and 11:00-00:30 is 11:30, so "30m ago".
  // Cutting goes toward zero: an age of 60.9 seconds gives "1m", and 0.4 seconds in the future
  // gives "0s", not "-1s". Future times stay in seconds however far away they are. The years 1600,
  // 1 and 9999 lie outside what 64 bits of nanoseconds around 1970 can hold, so the difference has
  // to be taken in a coarser unit.
  const Case cases[] = {
      {"seconds", "2024-05-01T11:59:01", "59s ago"},
      {"just now", "2024-05-01 12:00:00", "0s ago"},
      {"a little in the future", "2024-05-01T12:00:00.4Z", "0s ago"},
      {"further in the future", "2024-05-01T12:00:05Z", "-5s ago"},
      {"minutes", "2024-05-01 11:01:00", "59m ago"},
      {"ninety minutes", "2024-05-01T10:30:00Z", "1h ago"},
      {"hours", "2024-04-30T12:00:01Z", "23h ago"},
      {"two days three hours", "2024-04-29T09:00:00", "2d ago"},
      {"offset", "2024-05-01T14:00:00+02:00", "0s ago"},
      {"negative offset", "2024-05-01T11:00:00-00:30", "30m ago"},
      {"fraction without zone", "2024-05-01T11:59:00.999", "59s ago"},
      {"fraction with a blank", "2024-05-01 11:59:59.25", "0s ago"},
      {"fraction with zone", "2024-05-01T11:58:59.123456789Z", "1m ago"},
      {"before the nanosecond clock's range", "1600-01-01T12:00:00Z", "154984d ago"},
      {"the first year", "0001-01-01T00:00:00", "739006d ago"},
      {"the last second", "9999-12-31T23:59:59Z", "-251687735999s ago"},
      {"unparsable", "yesterday", "yesterday"},
      {"zone after a blank", "2024-05-01 11:00:00Z", "2024-05-01 11:00:00Z"},
      {"trailing text", "2024-05-01T11:00:00 UTC", "2024-05-01T11:00:00 UTC"},
      {"no such day", "2024-02-30T11:00:00", "2024-02-30T11:00:00"},
      {"hour out of range", "2024-05-01T24:00:00", "2024-05-01T24:00:00"},
      {"short fields", "2024-5-01T11:00:00", "2024-5-01T11:00:00"},
      {"date only", "2024-05-01", "2024-05-01"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatAge(c.timestamp, kNow), c.want);
  }
}

}  // namespace
}  // namespace vexa::cli
