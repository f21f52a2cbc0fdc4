// Task execution end to end: a fake coordination server, a fake Ollama, a real git remote and a
// fake Gitea.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/redact.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/chat_server.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_opencode.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/running_process.h"
#include "worker/cluster.h"
#include "worker/outbox.h"

namespace vexa::worker {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeCoordinator;
using testing::FakeOllama;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::GitSandbox;
using testing::ScopedEnv;
using testing::waitFor;

// The fake Gitea answers pull request creation on this path; acme/widgets is the name of the
// remote that SetUp makes.
constexpr const char* kPullsPath = "/api/v1/repos/acme/widgets/pulls";

// Processes whose parent is this test process.
std::vector<int> childProcesses() {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  // Without /proc the answer is an empty list, the same as for no children.
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    // atoi gives 0 for names such as self, which leaves the numbered process directories.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one. For "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
    auto close = line.rfind(')');
    // A process that ended after readdir gives no line to read and is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Coding tasks on the fake OpenCode server, with no settings of a local OpenCode server.
struct OpenCodeSettings {
  explicit OpenCodeSettings(const testing::FakeOpenCode& oc) : url("OPENCODE_BASE_URL", oc.url()) {}
  // The settings last as long as this object, so a test keeps it in a local variable until its
  // task has ended.
  ScopedEnv engine{"VT_CODER_SESSION_ENGINE", "opencode"};
  ScopedEnv url;
  ScopedEnv port{"OPENCODE_PORT", std::nullopt};
  ScopedEnv config{"OPENCODE_CONFIG", std::nullopt};
  ScopedEnv password{"OPENCODE_SERVER_PASSWORD", std::nullopt};
};

// Runs a one-slot cluster against fakes for the server, the model and Gitea, with a real git
// remote. start queues a task and polls once, the task then runs on its own thread, and finished
// waits for that thread. Heartbeats follow clock_, so none is sent until a test advances it.
// Server and Gitea record requests for the whole test, which is why rows of one table use
// different task ids.
class ExecuteTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = git_.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
    project_ = git_.clone(remote_, "project");
    // Whatever branch is pushed gets the same answer, number 3; tests look at whether a request
    // was made.
    gitea_.On("POST", kPullsPath, [](const FakeRequest&) {
      return FakeResponse{201,
                          R"({"number":3,"html_url":"https://gitea.test/acme/widgets/pulls/3"})"};
    });
    auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 10s});
    client_ = std::make_shared<api::Client>(server_.url(), "key-1", http);
    // Waits return at once, with true while the context is live, so retries cost no real time and
    // cancellation still shows.
    client_->sleep = [](const core::Context& ctx, core::Duration) { return !ctx.Done(); };
    useOllama(ollama_.url());
  }
  // Replaces the cluster with one whose Ollama engine asks ollamaURL.
  void useOllama(const std::string& ollamaURL,
                 std::size_t maxAnswerBytes = engines::ollama::kOllamaMaxAnswerBytes) {
    // The cluster built here replaces the one from SetUp, so a test calls this before start and
    // not while a task runs.
    LocalClusterOptions options;
    // The cluster gets a pointer, so clock_ must outlive it; the order of the members below sees
    // to that.
    options.clock = &clock_;
    options.ollama = {.url = ollamaURL, .maxAnswerBytes = maxAnswerBytes};
    options.gitSleep = [](const core::Context& ctx, core::Duration) { return !ctx.Done(); };
    cluster_ = std::make_unique<LocalCluster>(client_, 1, std::vector<std::string>{"ollama"}, false,
                                              gitea_.url(), "gitea-token", std::move(options));
  }
  // Replaces the cluster with one that offers the OpenCode engine.
  void useOpenCode() {
    cluster_ = std::make_unique<LocalCluster>(
        client_, 1, std::vector<std::string>{"opencode"}, false, gitea_.url(), "gitea-token",
        LocalClusterOptions{
            .clock = &clock_,
            .gitSleep = [](const core::Context& ctx, core::Duration) { return !ctx.Done(); }});
  }
  void TearDown() override {
    // root_ is the context given to poll. Cancelling it first tells a task left over from a failed
    // assertion to stop before the cluster is destroyed.
    root_.Cancel();
    cluster_.reset();
  }

  // Queues the task, polls once and gives the worker id.
  std::string start(nlohmann::json task) {
    // The task comes in by value, so a table row stays as written while these members are added.
    task["project_id"] = "p1";
    task["project_path"] = project_;
    server_.addTask(task.dump());
    cluster_->poll(root_);
    // The id is rebuilt from its parts instead of being read from the cluster: task 7 in process
    // 4242 is local-4242-7, the form extractTaskIDFromWorkerID takes apart.
    return "local-" + std::to_string(::getpid()) + "-" + std::to_string(task["id"].get<int>());
  }
  // Waits for the task thread to end.
  bool finished() {
    // The 60 s are real time, not clock_ time. They bound a hang, and false then lets the caller's
    // assertion fail.
    return waitFor([&] { return cluster_->state().active == 0; }, 60s);
  }
  std::string worktree(int id) const {
    return git_.home() + "/.vntrl/workspace/task-" + std::to_string(id);
  }

  GitSandbox git_;  // first: HOME points into it for everything below
  ScopedEnv coder_{"VT_CODER_SESSION_ENGINE", "ollama"};
  ScopedEnv planner_{"VT_PLANNER_SESSION_ENGINE", "ollama"};
  ScopedEnv reviewer_{"VT_REVIEWER_SESSION_ENGINE", "ollama"};
  // Without a model set here, a request carries the worker's default, which the first test
  // compares.
  ScopedEnv coder_model_{"VT_CODER_MODEL", std::nullopt};
  std::string remote_, project_;
  FakeCoordinator server_;
  FakeOllama ollama_;
  testing::FakeServer gitea_;
  core::FakeClock clock_;
  std::shared_ptr<api::Client> client_;
  core::Context root_;
  // Declared last and so destroyed first, while the fakes, the clock and the environment its tasks
  // use still exist.
  std::unique_ptr<LocalCluster> cluster_;
};

TEST_F(ExecuteTaskTest, CodeTaskIsPushedWithAPullRequestAndReported) {
  // The held stream stays open until release, which makes the order certain: the heartbeat and the
  // change to the worktree both happen while the engine runs.
  ollama_.script({"Added ", "the greeting.\n"}, /*hold=*/true);
  server_.setWorkerHeartbeat(R"({"max_workers":3})");
  ConsoleCapture console;
  std::string worker = start({{"id", 7},
                              {"title", "Add greeting"},
                              {"stage", "code"},
                              {"description", "Write a greeting file."}});
  // The engine is streaming: its output is in the buffer and travels with the heartbeat.
  ASSERT_TRUE(waitFor([&] { return core::contains(cluster_->getOutputTail(7), "the greeting."); }));
  // The heartbeat's ticker must already be waiting; time advanced before it exists would bring no
  // beat.
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  // One default heartbeat period, hence exactly one beat.
  clock_.Advance(30s);
  ASSERT_TRUE(
      waitFor([&] { return server_.count("POST", "/api/worker/" + worker + "/heartbeat") == 1; }));
  // The two chunks are separate entries of the tail, joined by a line feed, whereas the reported
  // result further down reads "Added the greeting." on one line.
  EXPECT_EQ(server_.requests("POST", "/api/worker/" + worker + "/heartbeat")[0].body,
            R"({"output_tail":"$ ollama task #7: Add greeting\nAdded \nthe greeting."})");
  // The beat's answer reaches the cluster: without the override the limit stays.
  ASSERT_TRUE(waitFor([&] {
    // The server counts the request before the worker has handled the answer. Waiting for this
    // line makes sure the answer was looked at; otherwise maxWorkers could be 1 merely because it
    // was read too early.
    return core::contains(console.out(),
                          "LocalCluster: ignoring server max_workers=3 for "
                          "ephemeral task worker " +
                              worker + "\n");
  }));
  EXPECT_EQ(cluster_->state().maxWorkers, 1);

  // Meanwhile the "agent" changes the worktree.
  git_.writeFile(worktree(7), "greeting.txt", "hi\n");
  // Comes after the file is written, because the worker goes on to commit and push what it finds
  // as soon as the stream ends.
  ollama_.release();
  ASSERT_TRUE(finished());

  auto generate = ollama_.bodies();
  ASSERT_EQ(generate.size(), 1u);
  // ordered_json keeps the members as they were sent. Plain json sorts them, so its first key
  // would say nothing about the order on the wire.
  auto body = nlohmann::ordered_json::parse(generate[0]);
  EXPECT_EQ(body.begin().key(), "model");
  EXPECT_EQ(body["model"], "qwen3.5:4b");
  EXPECT_EQ(body["stream"], true);
  // The description leads, and the lines of codeTaskKernelContext follow after a blank line.
  EXPECT_TRUE(core::startsWith(body["prompt"].get<std::string>(),
                               "Write a greeting file.\n\nVentrel coder kernel:\n- Task id: 7\n"));

  // Read from the remote, so it proves the push and not just a local commit. The branch name joins
  // the id and the title: 7 and "Add greeting" give task/7-add-greeting.
  EXPECT_EQ(git_.run(remote_, {"show", "task/7-add-greeting:greeting.txt"}), "hi");
  ASSERT_EQ(gitea_.requests("POST", kPullsPath).size(), 1u);
  auto complete = server_.requests("POST", "/api/task/7/complete");
  ASSERT_EQ(complete.size(), 1u);
  // The body is compared as text, so member order counts too. The answer has no envelope and the
  // stage is not review, so there is no verdict member.
  EXPECT_EQ(
      complete[0].body,
      R"({"cost_usd":0,"git_branch":"task/7-add-greeting","git_status":"success",)"
      R"("result":"Added the greeting.\n\nGit branch: task/7-add-greeting\nGit status: success","turns":1})");
  auto reg = server_.requests("POST", "/api/worker/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_TRUE(core::contains(reg[0].body, R"("provider_name":"ollama")")) << reg[0].body;
  // These checks need no waiting, because finished has already seen the task thread end.
  EXPECT_EQ(server_.count("DELETE", "/api/worker/" + worker), 1u);
  EXPECT_FALSE(core::pathExists(worktree(7)));
  EXPECT_EQ(cluster_->getOutputTail(7), "");
  EXPECT_TRUE(core::contains(
      console.out(), "Worker " + worker + ": starting task 7 [ollama/code] — Add greeting\n"));
  EXPECT_TRUE(core::contains(
      console.out(),
      "Worker " + worker + ": task 7 complete (runtime_engine=ollama, cost=$0.0000, turns=1)\n"));
}

TEST_F(ExecuteTaskTest, OutcomesReportedToTheServer) {
  // The review task names a branch that has to exist on the remote before the task starts, so
  // another clone pushes it first.
  git_.pushCommit(git_.clone(remote_, "other"), "task/30-review-me", "r.txt", "r\n");
  struct Case {
    const char* name;
    nlohmann::json task;
    std::vector<std::string> chunks;
    int ollama_status;     // non-zero: the engine fails with this status
    bool dirty;            // the engine leaves an uncommitted file behind
    std::string endpoint;  // "complete" or "fail"
    std::string body;      // exact, or a prefix when it ends with "..."
  };
  // 10000 characters more than the report keeps; the row below expects 50000 of them and then the
  // mark for the cut.
  const std::string long_text(60000, 'x');
  const Case cases[] = {
      {"coder found nothing to change",
       {{"id", 21}, {"title", "Nothing"}, {"stage", "code"}},
       {R"(ACTION:{"verdict":"NO_CHANGES","status":"done"})"},
       0,
       false,
       "complete",
       R"({"cost_usd":0,"git_branch":"task/21-nothing","git_status":"no_changes","result":)"
       R"("ACTION:{\"verdict\":\"NO_CHANGES\",\"status\":\"done\"}\n\nGit branch: task/21-nothing\n)"
       R"(Git status: no_changes","turns":1,"verdict":"no_changes"})"},
      {"coder failure with a dirty worktree",
       {{"id", 22}, {"title", "Stuck"}, {"stage", "code"}},
       {"ACTION:{\"status\":\"failed\",\"summary\":\"cannot build\"}\nsorry"},
       0,
       true,
       "fail",
       R"({"error":"[ollama] coder reported failure with dirty worktree: cannot build\n?? scratch.txt)"
       R"(\n\nGit branch: task/22-stuck\nGit status: failed","git_branch":"task/22-stuck","git_status":"failed"})"},
      {"coder failure with a clean worktree",
       {{"id", 23}, {"title", "Clean"}, {"stage", "code"}},
       {R"(ACTION:{"status":"failed","summary":"no idea"})"},
       0,
       false,
       "fail",
       R"({"error":"[ollama] coder reported failure: no idea\n\nGit branch: task/23-clean\nGit status: failed",)"
       R"("git_branch":"task/23-clean","git_status":"failed"})"},
      {"review without envelope",
       {{"id", 30},
        {"title", "Review me"},
        {"stage", "review"},
        {"git_branch", "task/30-review-me"}},
       {"Looks mostly fine."},
       0,
       false,
       "complete",
       "needs_rework"},
      {"plan sends no verdict",
       {{"id", 40}, {"title", "Plan"}, {"stage", "plan"}},
       {"Next: write tests."},
       0,
       false,
       "complete",
       R"({"cost_usd":0,"git_branch":"","git_status":"success","result":"Next: write tests.","turns":1})"},
      {"long result cut",
       {{"id", 41}, {"title", "Plan"}, {"stage", "plan"}},
       {long_text},
       0,
       false,
       "complete",
       R"({"cost_usd":0,"git_branch":"","git_status":"success","result":")" +
           std::string(50000, 'x') + R"(... [truncated]","turns":1})"},
      {"engine error",
       {{"id", 42}, {"title", "Plan"}, {"stage", "plan"}},
       {},
       500,
       false,
       "fail",
       R"({"error":"[ollama] ollama HTTP 500: model not found","git_branch":"","git_status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model server per row, so that chunks or a failure status set for one row can't reach
    // the next.
    FakeOllama ollama;
    // Holding the stream gives the dirty row time to place its file before the answer ends; the
    // other rows run straight through.
    ollama.script(c.chunks, /*hold=*/c.dirty);
    if (c.ollama_status != 0) ollama.fail(c.ollama_status, "model not found");
    useOllama(ollama.url());
    ConsoleCapture console;
    int id = c.task["id"].get<int>();
    start(c.task);
    if (c.dirty) {
      // The workspace is prepared before the engine is asked, so an open stream shows that the
      // worktree is there to be written to.
      ASSERT_TRUE(waitFor([&] { return ollama.streamsOpen() == 1; }));
      git_.writeFile(worktree(id), "scratch.txt", "wip\n");
      ollama.release();
    }
    ASSERT_TRUE(finished());
    const std::string path = "/api/task/" + std::to_string(id) + "/";
    auto reported = server_.requests("POST", path + c.endpoint);
    ASSERT_EQ(reported.size(), 1u) << console.err();
    // The other endpoint must stay untouched: a task is reported either as complete or as failed,
    // not as both.
    EXPECT_EQ(server_.count("POST", path + (c.endpoint == "fail" ? "complete" : "fail")), 0u);
    // Here needs_rework is a marker, not a body: for the review row two members are compared
    // instead of the whole text.
    if (c.body == "needs_rework") {
      auto body = nlohmann::json::parse(reported[0].body);
      EXPECT_EQ(body["verdict"], "needs_rework");
      EXPECT_EQ(body["git_status"], "success");
    } else {
      EXPECT_EQ(reported[0].body, c.body);
    }
    // The conversion to std::string makes this a comparison of text; two const char pointers would
    // be compared by address.
    if (c.name == std::string("coder found nothing to change")) {
      EXPECT_FALSE(core::pathExists(worktree(id)));
      // gitea_ keeps its requests from row to row, so this holds as long as no earlier row opens a
      // pull request.
      EXPECT_TRUE(gitea_.requests("POST", kPullsPath).empty());
    }
  }
}

// A title from the server, a model's words and an error text from a peer are printed with their
// control characters escaped: no title, clipboard or clear-screen sequence reaches the terminal.
TEST_F(ExecuteTaskTest, PrintedServerAndModelTextCannotDriveTheTerminal) {
  // The literal is cut before 8m because a hex escape takes in all hex digits that follow, and
  // \x9b8 would be read as one escape. The bytes c2 9b are the UTF-8 form of the control character
  // U+009B.
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\xc2\x9b"
      "8m";
  // A raw string, so the backslashes are real characters: the control characters turn into visible
  // escapes and the printable text between them stays as it is.
  const std::string escaped = R"(\x1b]0;pwned\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\u009b8m)";
  struct Case {
    const char* name;
    nlohmann::json task;
    std::vector<std::string> chunks;
    int ollama_status;  // non-zero: the model server fails with this status and a hostile body
    std::string want_out, want_err;  // lines the worker prints, WORKER for its id
  };
  // The title is printed to standard output and the failures to standard error. In the second row
  // the control characters arrive as JSON escapes and become real characters only when the
  // envelope is parsed, so the check covers text that looked harmless in the stream.
  const Case cases[] = {
      {"title",
       {{"id", 61}, {"title", "Fix " + hostile}, {"stage", "plan"}},
       {"Planned."},
       0,
       "Worker WORKER: starting task 61 [ollama/plan] — Fix " + escaped + "\n",
       ""},
      {"the model's failure summary",
       {{"id", 62}, {"title", "Stuck"}, {"stage", "code"}},
       {R"(ACTION:{"status":"failed","summary":"\u001b]0;pwned\u0007\u001b]52;c;ZXZpbA==\u0007\u001b[2J\u009b8m"})"},
       0,
       "Worker WORKER: starting task 62 [ollama/code] — Stuck\n",
       "Worker WORKER: task 62 failed: [ollama] coder reported failure: " + escaped +
           "\n\nGit branch: task/62-stuck\nGit status: failed\n"},
      {"an error text from the model server",
       {{"id", 63}, {"title", "Plan"}, {"stage", "plan"}},
       {},
       500,
       "Worker WORKER: starting task 63 [ollama/plan] — Plan\n",
       "Worker WORKER: task 63 failed: [ollama] ollama HTTP 500: " + escaped + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama ollama;
    ollama.script(c.chunks, /*hold=*/false);
    if (c.ollama_status != 0) ollama.fail(c.ollama_status, hostile);
    useOllama(ollama.url());
    ConsoleCapture console;
    const std::string worker = start(c.task);
    ASSERT_TRUE(finished());
    const std::string out = console.out(), err = console.err();
    // The worker id holds the process id and isn't known when the table is written, so it is
    // filled in here. An empty want_err is found in any text, which leaves the first row with its
    // check of standard output.
    EXPECT_TRUE(core::contains(out, core::replaceAll(c.want_out, "WORKER", worker))) << out;
    EXPECT_TRUE(core::contains(err, core::replaceAll(c.want_err, "WORKER", worker))) << err;
    // Looks through both streams for the raw forms, so an unescaped copy printed next to the
    // escaped one is found as well.
    for (std::string_view raw : {"\x1b", "\x07", "\xc2\x9b"}) {
      EXPECT_FALSE(core::contains(out + err, raw)) << out << err;
    }
  }
}

TEST_F(ExecuteTaskTest, OllamaAnswerPastItsBoundFailsTheTask) {
  useOllama(ollama_.url(), /*maxAnswerBytes=*/4096);
  // 40 pieces of 200 bytes make 8000, past the bound of 4096 although no single piece is, so it is
  // the sum that must be bounded.
  ollama_.script(std::vector<std::string>(40, std::string(200, 'y')));
  ConsoleCapture console;
  start({{"id", 50}, {"title", "Plan"}, {"stage", "plan"}});
  ASSERT_TRUE(finished());
  auto reported = server_.requests("POST", "/api/task/50/fail");
  ASSERT_EQ(reported.size(), 1u) << console.err();
  EXPECT_EQ(nlohmann::json::parse(reported[0].body)["error"],
            "[ollama] ollama answer exceeds 4096 bytes");
  // An answer over the bound must not be reported as complete in a shortened form.
  EXPECT_EQ(server_.count("POST", "/api/task/50/complete"), 0u);
}

TEST_F(ExecuteTaskTest, ServerCancellationStopsTheEngineAndReportsNothing) {
  // Held and not released anywhere in this test, so the task can end only through the
  // cancellation.
  ollama_.script({"thinking..."}, /*hold=*/true);
  server_.setWorkerHeartbeat(R"({"cancel_task":true})");
  ConsoleCapture console;
  std::string worker =
      start({{"id", 8}, {"title", "Long"}, {"stage", "code"}, {"description", "Work long."}});
  // Output in the buffer shows that the engine is in the middle of its answer when the
  // cancellation arrives.
  ASSERT_TRUE(waitFor([&] { return core::contains(cluster_->getOutputTail(8), "thinking..."); }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  // Triggers the beat whose answer carries cancel_task; the heartbeat thread then cancels the
  // task's context, and the engine gives up its open stream.
  clock_.Advance(30s);
  ASSERT_TRUE(finished());

  EXPECT_TRUE(core::contains(console.out(), "Worker " + worker + ": task 8 cancelled by server\n"));
  EXPECT_EQ(server_.count("POST", "/api/task/8/complete"), 0u);
  EXPECT_EQ(server_.count("POST", "/api/task/8/fail"), 0u);
  EXPECT_EQ(countWaitingReports(defaultOutboxDir()), 0u);  // nor kept to be sent later
  EXPECT_EQ(server_.count("DELETE", "/api/worker/" + worker), 1u);
  EXPECT_EQ(cluster_->getOutputTail(8), "");
  // The engine's connection is gone and nothing the task started is left running.
  EXPECT_TRUE(waitFor([&] { return ollama_.streamsOpen() == 0; }));
  EXPECT_TRUE(childProcesses().empty());
  EXPECT_FALSE(core::pathExists(worktree(8)));
}

// Leaves three jobs behind: one in a session of its own, a double fork in another, and a double
// fork in the task's process group; it ends once the first two have left that group.
constexpr const char* kDetachingScript =
    "setsid -f sh -c 'touch \"$HOME/a\"; exec sleep 600' </dev/null >/dev/null 2>&1; "
    "setsid -f sh -c '(sleep 600 &) & touch \"$HOME/b\"' </dev/null >/dev/null 2>&1; "
    "(sleep 600 </dev/null >/dev/null 2>&1 &) & "
    "until [ -e \"$HOME/a\" ] && [ -e \"$HOME/b\" ]; do sleep 0.01; done";

// A job the agent detaches from the task (a new session, a double fork in one) outlives the
// command that started it; the end of the task ends it.
TEST_F(ExecuteTaskTest, NothingTheTaskDetachedOutlivesIt) {
  testing::ScopedSubreaper subreaper;  // as the worker is from its start
  ASSERT_TRUE(subreaper.ok());
  // A home of their own marks the jobs: processesWithHome finds them by it, even after they have
  // left the task's session and process group.
  testing::TempDir jobs_home;
  // Takes the place of the Ollama engine, so the jobs are started from inside a running task.
  cluster_->registerEngine("ollama", [&](const EngineRun& run) -> EngineOutcome {
    auto res = core::runProcess(run.ctx, core::Command{.program = "sh",
                                                       .args = {"-c", kDetachingScript},
                                                       .dir = run.execDir,
                                                       .env = {{"HOME", jobs_home.path()}}});
    if (!res || !res->ok()) return {.Err = core::Error("could not start the jobs")};
    // The wait matters for the last check, which would otherwise pass if no job had started yet.
    // Two are enough, since the third stays in the command's process group and may already be gone
    // when the command returns.
    if (!waitFor([&] { return testing::processesWithHome(jobs_home.path()).size() >= 2; })) {
      return {.Err = core::Error("the detached jobs did not start")};
    }
    return {.Result = "ACTION:{\"status\":\"done\"}\nran", .Turns = 1};
  });
  ConsoleCapture console;
  start({{"id", 9}, {"title", "Detach"}, {"stage", "plan"}});
  ASSERT_TRUE(finished());
  EXPECT_EQ(server_.count("POST", "/api/task/9/complete"), 1u) << console.err();
  // Killed processes take a moment to disappear, hence a wait of up to 10 s instead of a single
  // look.
  EXPECT_TRUE(waitFor([&] { return testing::processesWithHome(jobs_home.path()).empty(); }, 10s))
      << testing::processesWithHome(jobs_home.path()).size() << " still running";
}

TEST_F(ExecuteTaskTest, UnknownEnginesFailTheTaskWithAClearText) {
  struct Case {
    std::string engine;
    std::string error;
  };
  const Case cases[] = {
      {"mystery", "[mystery] unknown provider: mystery"},
  };
  // Raised before use, so the first task has id 51.
  int id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    // Hides the fixture's setting for this row; the task below is a plan, so the planner's
    // variable is the one that counts.
    ScopedEnv engine("VT_PLANNER_SESSION_ENGINE", c.engine);
    cluster_ =
        std::make_unique<LocalCluster>(client_, 1, std::vector<std::string>{}, false, gitea_.url(),
                                       "gitea-token", LocalClusterOptions{.clock = &clock_});
    ConsoleCapture console;
    start({{"id", ++id}, {"title", "Plan"}, {"stage", "plan"}});
    ASSERT_TRUE(finished());
    auto failed = server_.requests("POST", "/api/task/" + std::to_string(id) + "/fail");
    ASSERT_EQ(failed.size(), 1u);
    // The name in brackets is put in front by the worker, as for other engine failures, and the
    // rest is the error itself.
    EXPECT_EQ(nlohmann::json::parse(failed[0].body)["error"], c.error);
  }
}

// An OpenCode code task: the agent (the fake server's script) edits the worktree through the
// coder kernel and completes; the worker pushes the branch and reports the completion.
TEST_F(ExecuteTaskTest, OpenCodeTaskCompletesThroughTheCoderKernel) {
  testing::FakeOpenCode oc;
  OpenCodeSettings settings(oc);
  // callKernel plays the agent's tool calls. The submitted completion, not the reply text "Done.",
  // becomes the reported result, while the 2 and the 0.25 of the reply come out as turns and
  // cost_usd.
  oc.Script({[](testing::FakeOpenCode& f, const nlohmann::json&) {
    auto created = f.callKernel("create_file", {{"path", "greeting.txt"}, {"content", "hi\n"}});
    // The streamed message is evaluated only when the check fails, so Error is not dereferenced
    // after a success.
    EXPECT_TRUE(created.OK) << created.Error->Message;
    auto done = f.callKernel("submit_complete", {{"status", "done"},
                                                 {"summary", "added the greeting"},
                                                 {"commit_message", "Add greeting"}});
    EXPECT_TRUE(done.OK) << done.Error->Message;
    return testing::FakeOpenCode::Reply{200, testing::FakeOpenCode::Answer("Done.", 2, 0.25)};
  }});
  useOpenCode();
  ConsoleCapture console;
  std::string worker =
      start({{"id", 9},
             {"title", "Add greeting"},
             {"stage", "code"},
             {"description",
              "Write a greeting file.\n\n<!-- meta: {\"model\":\"scripted/m\",\"scope_files\":"
              "[{\"path\":\"greeting.txt\",\"kind\":\"new\"}]} -->"}});
  ASSERT_TRUE(finished());

  auto prompts = oc.prompts();
  ASSERT_EQ(prompts.size(), 1u) << console.err();
  EXPECT_EQ(prompts[0]["agent"], "vt-code");
  // The model scripted/m from the meta block is split at the slash into provider and model id.
  EXPECT_EQ(prompts[0]["model"], (nlohmann::json{{"providerID", "scripted"}, {"modelID", "m"}}));
  EXPECT_EQ(git_.run(remote_, {"show", "task/9-add-greeting:greeting.txt"}), "hi");
  auto complete = server_.requests("POST", "/api/task/9/complete");
  ASSERT_EQ(complete.size(), 1u) << console.err();
  auto body = nlohmann::json::parse(complete[0].body);
  EXPECT_EQ(body["git_branch"], "task/9-add-greeting");
  EXPECT_EQ(body["git_status"], "success");
  EXPECT_EQ(body["cost_usd"], 0.25);
  EXPECT_EQ(body["turns"], 2);
  std::string result = body["result"];
  // The completion arrives in the same envelope form that readEnvelope takes apart, with the
  // action on the first line.
  EXPECT_TRUE(result.starts_with("ACTION:")) << result;
  EXPECT_TRUE(core::contains(result, R"("summary":"added the greeting")")) << result;
  EXPECT_EQ(server_.count("POST", "/api/task/9/fail"), 0u);
  EXPECT_EQ(oc.aborts(), 1);  // the session is stopped on the way out
  EXPECT_TRUE(core::contains(
      console.out(),
      "Worker " + worker + ": task 9 complete (runtime_engine=opencode, cost=$0.2500, turns=2)\n"))
      << console.out();
}

// An OpenCode run that fails after its session started still names that session: the failure
// report carries the session reference, so the server can show what the agent did.
TEST_F(ExecuteTaskTest, FailedOpenCodeRunReportsItsSessionReference) {
  testing::FakeOpenCode oc;
  OpenCodeSettings settings(oc);
  oc.Script({[](testing::FakeOpenCode&, const nlohmann::json&) {
    // The failure comes from the prompt, when the session already exists, so there is a session
    // for the report to name.
    return testing::FakeOpenCode::Reply{.status = 500, .body = "model exploded"};
  }});
  useOpenCode();
  ConsoleCapture console;
  start({{"id", 11}, {"title", "Add greeting"}, {"stage", "code"}});
  ASSERT_TRUE(finished());

  auto failed = server_.requests("POST", "/api/task/11/fail");
  ASSERT_EQ(failed.size(), 1u) << console.err();
  EXPECT_EQ(server_.count("POST", "/api/task/11/complete"), 0u);
  auto body = nlohmann::json::parse(failed[0].body);
  // Two prefixes in a row: the worker's engine name in brackets, then the engine's own word for
  // the step that failed.
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("[opencode] opencode prompt: "))
      << body["error"];
  // Stops here if the member is absent, as indexing would add it as null and the checks below
  // would fail with less to go on.
  ASSERT_TRUE(body.contains("session_ref")) << failed[0].body;
  EXPECT_EQ(body["session_ref"]["provider_name"], "opencode");
  EXPECT_EQ(body["session_ref"]["session_id"], "ses_1");
  EXPECT_TRUE(body["session_ref"]["session_data"].is_object()) << failed[0].body;
}

// What an engine's outcome holds reaches the report whether the run failed or not: the session
// reference of a failed run, and a typed completion with its turns, cost and session.
TEST_F(ExecuteTaskTest, EngineOutcomeReachesTheReport) {
  // Has no session data, and the expected bodies accordingly have no session_data member.
  const api::TaskSessionRef session{.ProviderName = "fake", .SessionID = "s-9"};
  struct Case {
    const char* name;
    int id;
    EngineOutcome outcome;
    std::string endpoint;
    std::string body;
  };
  // A failure report leaves out the result, turns and cost that the outcome holds and keeps the
  // session. For the typed completion the action becomes the ACTION: line and the summary follows
  // after a line feed; the action's verdict also appears as a member of its own.
  const Case cases[] = {
      {"failed run keeps its session",
       70,
       {.Result = "half done",
        .Turns = 3,
        .CostUSD = 0.5,
        .SessionRef = session,
        .Err = core::Error("agent gave up")},
       "fail",
       R"({"error":"[ollama] agent gave up","git_branch":"","git_status":"failed",)"
       R"("session_ref":{"provider_name":"fake","session_id":"s-9"}})"},
      {"typed completion",
       71,
       {.Completion =
            bridge::CompletionRecord{.Action = R"({"verdict":"completed"})", .Summary = "planned"},
        .Turns = 4,
        .CostUSD = 0.25,
        .SessionRef = session},
       "complete",
       R"({"cost_usd":0.25,"git_branch":"","git_status":"success",)"
       R"("result":"ACTION:{\"verdict\":\"completed\"}\nplanned",)"
       R"("session_ref":{"provider_name":"fake","session_id":"s-9"},"turns":4,)"
       R"("verdict":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function runs on the task thread and refers to this row, so the task has to end before
    // the next row registers its own; finished sees to that.
    cluster_->registerEngine("ollama", [&](const EngineRun& run) {
      EXPECT_EQ(run.taskID, c.id);
      return c.outcome;
    });
    ConsoleCapture console;
    start({{"id", c.id}, {"title", "Plan"}, {"stage", "plan"}});
    ASSERT_TRUE(finished());
    const std::string path = "/api/task/" + std::to_string(c.id) + "/";
    auto reported = server_.requests("POST", path + c.endpoint);
    ASSERT_EQ(reported.size(), 1u) << console.err();
    EXPECT_EQ(reported[0].body, c.body);
  }
}

// The served-model engines run the task on the model server the settings name.
TEST_F(ExecuteTaskTest, ServedModelEnginesAskTheModelServer) {
  for (const std::string engine : {"vllm", "llama.cpp"}) {
    SCOPED_TRACE(engine);
    testing::ScriptedChatServer chat;
    // One scripted failure; a retry would show up as a second request in the count below.
    chat.Script({testing::ScriptedChatServer::Status(500, "model crashed")});
    // Both engines read settings with the same endings, so the prefix is all that differs between
    // the two rounds.
    const std::string prefix = engine == "vllm" ? "VT_VLLM_" : "VT_LLAMA_CPP_";
    ScopedEnv use("VT_PLANNER_SESSION_ENGINE", engine);
    ScopedEnv url(prefix + "BASE_URL", chat.baseURL());
    ScopedEnv model(prefix + "MODEL", "served-model");
    cluster_ =
        std::make_unique<LocalCluster>(client_, 1, std::vector<std::string>{}, false, gitea_.url(),
                                       "gitea-token", LocalClusterOptions{.clock = &clock_});
    ConsoleCapture console;
    // server_ records both rounds, so each engine needs an id of its own for its failure to be
    // counted alone.
    const int id = engine == "vllm" ? 61 : 62;
    start({{"id", id}, {"title", "Plan"}, {"stage", "plan"}});
    ASSERT_TRUE(finished());
    EXPECT_EQ(chat.chatRequests().size(), 1u);  // a 500 is not retried
    auto failed = server_.requests("POST", "/api/task/" + std::to_string(id) + "/fail");
    ASSERT_EQ(failed.size(), 1u);
    std::string error = nlohmann::json::parse(failed[0].body)["error"];
    EXPECT_TRUE(error.starts_with("[" + engine + "]")) << error;
    // Makes sure the failure stems from the model server's answer and not from the engine being
    // turned away beforehand.
    EXPECT_EQ(error.find("not available"), std::string::npos) << error;
  }
}

// What heartbeats carry never holds a registered secret or URL credential, however the engine
// cuts its output into pieces.
TEST(EmitTaskOutput, MasksSecretsSplitBetweenPieces) {
  core::registerSecret("tail-secret-8c1d2e");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"whole", {"key tail-secret-8c1d2e\n"}, "key xxxxx"},
      // Each piece's text up to the held part is an entry of its own, as pieces always were.
      {"split in two", {"key tail-sec", "ret-8c1d2e ok\n"}, "key \nxxxxx ok"},
      {"split by a line break", {"key tail-secret-\n", "8c1d2e\n"}, "key \nxxxxx"},
      {"URL credential split", {"push https://bot:", "pw@git.example/r.git\n"},
       "push \nhttps://xxxxx@git.example/r.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No task runs here, so a null client will do. A new cluster for each row keeps the text of
    // earlier rows out of the tail of task 7.
    LocalCluster cluster(nullptr, 1, {}, false, "", "");
    std::vector<std::string> tails;
    for (const auto& piece : c.pieces) {
      cluster.emitTaskOutput(7, piece, "stdout");
      // Taken after each piece, because a heartbeat may fall between two pieces; the last tail
      // alone wouldn't show a fragment that was visible for a moment.
      tails.push_back(cluster.getOutputTail(7));
    }
    EXPECT_EQ(tails.back(), c.want);
    for (const auto& tail : tails) {
      // Searches for the first characters of the secret, not the whole of it, since a part of it
      // must not appear either.
      EXPECT_EQ(tail.find("tail-s"), std::string::npos) << tail;
      EXPECT_EQ(tail.find("bot:"), std::string::npos) << tail;
    }
  }
}

TEST(EmitTaskOutput, KeepsTheLastFiftyNonBlankEntries) {
  LocalCluster cluster(nullptr, 1, {}, false, "", "");
  // Four lines, of which the empty one and the one of blanks are dropped.
  cluster.emitTaskOutput(1, "a\n\n  \nb", "stdout");
  EXPECT_EQ(cluster.getOutputTail(1), "a\nb");
  // Ids of 0 and below stand for no task, and output under them is not kept.
  cluster.emitTaskOutput(0, "ignored", "stdout");
  cluster.emitTaskOutput(-1, "ignored", "stdout");
  EXPECT_EQ(cluster.getOutputTail(0), "");
  // Of the 60 entries e0 to e59 the last 50 stay, so the tail starts at e10. Their outer blanks
  // stay as well: blanks decide whether an entry is kept, but they are not trimmed from it.
  for (int i = 0; i < 60; ++i) cluster.emitTaskOutput(2, " e" + std::to_string(i) + " ", "stdout");
  std::string tail = cluster.getOutputTail(2);
  EXPECT_TRUE(core::startsWith(tail, " e10 \n e11 ")) << tail;
  EXPECT_TRUE(core::endsWith(tail, " e59 ")) << tail;
  EXPECT_EQ(core::split(tail, "\n").size(), 50u);
}

}  // namespace
}  // namespace vexa::worker
