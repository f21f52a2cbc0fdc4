#include "worker/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/kernel_ipc.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/sync.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/test_env.h"
#include "worker/internal/loop_inbox.h"
#include "worker/outbox.h"

namespace vexa::worker {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeCoordinator;
using testing::ScopedEnv;
using testing::TempDir;
using testing::waitFor;

std::shared_ptr<api::Client> newClient(const std::string& url) {
  auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 10s});
  auto client = std::make_shared<api::Client>(url, "key-1", http);
  client->sleep = [](const core::Context& ctx, core::Duration) { return !ctx.Done(); };
  return client;
}

// A cluster against a fake coordination server, with a fake clock, a private home directory and
// the engines of every role set to ollama.
class ClusterTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalCluster> make(std::int32_t maxWorkers, std::vector<std::string> providers,
                                     bool noUpdate = false) {
    LocalClusterOptions options;
    options.clock = &clock_;
    options.updateFromDownload = [this](const core::Context&,
                                        std::string_view url) -> core::Result<void> {
      updates_.emplace_back(url);
      if (update_error_.empty()) return {};
      return core::fail(update_error_);
    };
    return NewLocalCluster(newClient(server_.url()), maxWorkers, std::move(providers), noUpdate,
                           std::move(options));
  }

  // Starts task `id` on cluster and keeps it running until releaseTask(): the "ollama" engine is
  // replaced by one that blocks until released, then fails. The task works in a repository of
  // its own (HOME moves into a git sandbox from here on).
  void holdTask(LocalCluster& cluster, std::int64_t id) {
    makeProject();
    cluster.registerEngine("ollama", [this](const EngineRun& run) -> EngineOutcome {
      engine_running_ = true;
      (void)release_.Wait(run.ctx);
      return {.Err = core::Error("released")};
    });
    server_.addTask(R"({"id":)" + std::to_string(id) +
                    R"(,"title":"T","stage":"code","project_id":"p1","project_path":")" + project_ +
                    R"("})");
    cluster.poll(core::Context());
    ASSERT_TRUE(waitFor([&] { return engine_running_.load(); }, 60s));
  }
  // The repository of holdTask's tasks; HOME moves into its git sandbox from here on.
  void makeProject() {
    if (git_) return;
    git_ = std::make_unique<testing::GitSandbox>();
    project_ = git_->clone(git_->makeRemote("acme/widgets", {{"README.md", "hello\n"}}), "project");
  }
  void releaseTask(const LocalCluster& cluster) {
    release_.Notify();
    ASSERT_TRUE(waitFor([&] { return cluster.state().active == 0; }, 60s));
  }

  TempDir home_;
  ScopedEnv env_home_{"HOME", home_.path()};
  ScopedEnv env_token_{"VT_GITEA_TOKEN", "gitea-token-1"};
  ScopedEnv env_allow_{"VT_ALLOW_SERVER_MAX_WORKERS", std::nullopt};
  ScopedEnv env_coder_{"VT_CODER_SESSION_ENGINE", "ollama"};
  ScopedEnv env_planner_{"VT_PLANNER_SESSION_ENGINE", "ollama"};
  ScopedEnv env_reviewer_{"VT_REVIEWER_SESSION_ENGINE", "ollama"};
  ScopedEnv env_coder_model_{"VT_CODER_MODEL", std::nullopt};
  ScopedEnv env_coder_inference_{"VT_CODER_INFERENCE_ENGINE", std::nullopt};
  FakeCoordinator server_;
  core::FakeClock clock_;
  std::vector<std::string> updates_;  // read once the update has ended: see updateEnded
  std::string update_error_;
  std::unique_ptr<testing::GitSandbox> git_;  // of holdTask
  std::string project_;
  std::atomic<bool> engine_running_{false};
  core::Notification release_;
};

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Whether the update thread has ended (what it wrote is then visible to the caller).
bool updateEnded(const LocalCluster& cluster) {
  return waitFor([&] { return !cluster.updateRunning(); });
}

TEST_F(ClusterTest, CreationReportsTheGiteaTokenByLengthOnly) {
  ConsoleCapture console;
  auto cluster = make(1, {"ollama"});
  EXPECT_EQ(console.out(), "LocalCluster: Gitea token configured (13 chars)\n");
  EXPECT_EQ(cluster->giteaAccessToken(), "gitea-token-1");
  EXPECT_EQ(cluster->giteaHostURL(), "https://gitea.vntrl.dev");

  // The configuration file's settings come before the environment.
  home_.file(".vntrl/config.json",
             R"({"server":"x","token":"t","gitea_url":"https://git.example","gitea_token":"abc"})");
  auto configured = make(1, {"ollama"});
  EXPECT_EQ(configured->giteaAccessToken(), "abc");
  EXPECT_EQ(configured->giteaHostURL(), "https://git.example");
}

// Without a configured token the cluster looks in a checkout's remote URL, and takes the token
// there only when that remote is on the Gitea host the pull requests go to.
TEST_F(ClusterTest, ARemoteTokenIsTakenOnlyForTheGiteaHost) {
  ScopedEnv no_token("VT_GITEA_TOKEN", std::nullopt);
  const std::string checkout = core::joinPath(home_.path(), "ventrel");
  auto git = [&](std::vector<std::string> args) {
    auto res = core::runProcess(core::Context(), {.program = "git", .args = std::move(args)});
    ASSERT_TRUE(res && res->ok()) << (res ? res->output : res.error().message());
  };
  git({"init", "-q", checkout});
  struct Case {
    const char* name;
    std::string remote;
    std::string want;
  };
  const Case cases[] = {
      {"another host", "https://bot:remote-token@git.other.example/a/v.git", ""},
      {"another port", "https://bot:remote-token@gitea.vntrl.dev:8443/a/v.git", ""},
      {"the Gitea host", "https://bot:remote-token@gitea.vntrl.dev/a/v.git", "remote-token"},
  };
  bool added = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git({"-C", checkout, "remote", added ? "set-url" : "add", "origin", c.remote});
    added = true;
    ConsoleCapture console;
    auto cluster = make(1, {"ollama"});
    EXPECT_EQ(cluster->giteaHostURL(), "https://gitea.vntrl.dev");
    EXPECT_EQ(cluster->giteaAccessToken(), c.want);
  }
}

TEST_F(ClusterTest, RunWithoutRequiredToolsNeverPolls) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto cluster = make(1, {"ollama"});
  ConsoleCapture console;
  cluster->Run(core::Context());
  EXPECT_EQ(console.err(),
            "LocalCluster: missing required worker runtime tools: git, rg; install git and "
            "ripgrep before starting the worker\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClusterTest, LoopPollsOnTicksAndCreatedEventsAndHeartbeatsEveryMinute) {
  auto cluster = make(1, {"ollama"});
  ConsoleCapture console;
  core::Context root;
  cluster->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return server_.streamsOpen() == 1; }));
  // The stream's connection is a wake-up of its own (the catch-up poll); then the loop waits on
  // the clock.
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/dequeue") == 1; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  EXPECT_EQ(server_.count("POST", "/api/client/heartbeat"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 1u);

  server_.sendEvent("task", R"({"action":"created","task_id":3})");
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/dequeue") == 2; }));
  // An event whose data spans two lines, with comments around them, is one wake-up too.
  server_.sendRaw(
      ": keep-alive\nevent: task\ndata: {\"action\":\n: between\ndata: \"created\"}\n\n");
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/dequeue") == 3; }));
  // Back to waiting on the clock: no other wake-up was pending.
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 3u);

  clock_.Advance(10s);
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/dequeue") == 4; }));

  clock_.Advance(50s);  // 60 s: a poll tick and a heartbeat tick
  ASSERT_TRUE(waitFor([&] {
    return server_.count("POST", "/api/client/heartbeat") == 2 &&
           server_.count("POST", "/api/dequeue") == 5;
  }));

  root.Cancel();
  cluster.reset();
  std::string out = console.out();
  EXPECT_TRUE(core::startsWith(
      out,
      "LocalCluster: polling for tasks (max 1 workers, available engines: [ollama])\n"
      "LocalCluster role config: planner: session_engine=ollama inference_engine=unset "
      "model=unset\n"))
      << out;
  EXPECT_TRUE(core::contains(out, "LocalCluster: SSE connected to /api/events\n")) << out;
  EXPECT_TRUE(
      core::endsWith(out, "\nLocalCluster: shutting down...\nLocalCluster: all workers stopped.\n"))
      << out;
  auto events = server_.requests("GET", "/api/events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(events[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(events[0].header("X-API-Key"), "key-1");
}

TEST_F(ClusterTest, EventStreamReconnectsFiveSecondsAfterItEnds) {
  auto cluster = make(0, {"ollama"});
  ConsoleCapture console;
  core::Context root;
  cluster->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return server_.streamsOpen() == 1; }));
  server_.closeStreams();
  // The loop and the reconnect wait.
  ASSERT_TRUE(clock_.WaitForWaiters(2, core::Context().WithTimeout(10s)));
  EXPECT_EQ(server_.streamsOpened(), 1);
  clock_.Advance(5s);
  ASSERT_TRUE(waitFor([&] { return server_.streamsOpen() == 1 && server_.streamsOpened() == 2; }));
  root.Cancel();
  cluster.reset();
  EXPECT_EQ(console.err(), "");  // an orderly end of stream is not reported
}

// A worker started without an updater says that it cannot update, and goes on taking work.
TEST_F(ClusterTest, WithoutAnUpdaterAnUpdateIsReportedImpossible) {
  LocalClusterOptions options;
  options.clock = &clock_;
  auto cluster =
      NewLocalCluster(newClient(server_.url()), 1, {"ollama"}, false, std::move(options));
  server_.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":"9.9.9","download_url":"https://dl.example/v"})");
  ConsoleCapture console;
  cluster->sendClientHeartbeat();
  EXPECT_FALSE(cluster->updateRunning());
  EXPECT_EQ(console.err(),
            "Auto-update failed: this worker was started without an updater; install the new "
            "version by hand\n");
  EXPECT_EQ(console.out(), "");
  EXPECT_FALSE(cluster->state().updatePending);
  cluster->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 1u);
}

// A download may take long: it runs on a thread of its own while the loop goes on heartbeating
// (and takes no task), and it ends with the worker's context.
TEST_F(ClusterTest, AnUpdateRunsBesideTheLoopAndEndsWithIt) {
  std::atomic<bool> downloading{false};
  LocalClusterOptions options;
  options.clock = &clock_;
  options.updateFromDownload = [&](const core::Context& ctx,
                                   std::string_view) -> core::Result<void> {
    downloading = true;
    ctx.Wait();  // a download that trickles on until the worker stops
    return core::fail(core::wrap("download update", ctx.Err()));
  };
  auto cluster =
      NewLocalCluster(newClient(server_.url()), 1, {"ollama"}, false, std::move(options));
  server_.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":"9.9.9","download_url":"https://dl.example/v"})");
  ConsoleCapture console;
  core::Context root;
  cluster->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return downloading.load(); }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  clock_.Advance(60s);  // a poll tick and a heartbeat tick while the download runs
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/client/heartbeat") == 2; }));
  server_.sendEvent("task", R"({"action":"created","task_id":3})");
  EXPECT_TRUE(cluster->updateRunning());

  const auto cancelled_at = core::SteadyClock::now();
  root.Cancel();
  cluster.reset();
  EXPECT_LT(core::SteadyClock::now() - cancelled_at, 5s);
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 0u);
  EXPECT_EQ(console.err(), "Auto-update failed: download update: context canceled\n");
  EXPECT_EQ(occurrences(console.out(), "Updating...\n"), 1u);  // one update, however many beats
}

// Version and commit come from the server: printed, they are escaped.
TEST_F(ClusterTest, TheServersVersionsArePrintedEscaped) {
  const std::string hostile =
      R"("latest_version":"9.9.9\u001b[2J","latest_commit":"abc\u009b31m\n","download_url":"u")";
  server_.setClientHeartbeat(R"({"ok":true,"update_needed":true,)" + hostile + "}");
  ConsoleCapture console;
  auto blocked = make(1, {"ollama"}, /*noUpdate=*/true);
  blocked->sendClientHeartbeat();
  auto pending = make(1, {"ollama"});
  holdTask(*pending, 5);
  pending->sendClientHeartbeat();
  releaseTask(*pending);
  pending->sendClientHeartbeat();
  ASSERT_TRUE(updateEnded(*pending));
  const std::string printed = console.out() + console.err();
  EXPECT_EQ(occurrences(printed, "latest=9.9.9\\x1b[2J/abc\\u009b31m)"), 2u) << printed;
  EXPECT_TRUE(core::contains(printed, "→ version=9.9.9\\x1b[2J commit=abc\\u009b31m\\n. Updating"))
      << printed;
  EXPECT_FALSE(core::contains(printed, "\x1b")) << printed;
  EXPECT_FALSE(core::contains(printed, "\u009b")) << printed;
}

TEST(ConnectSSE, WakesOnlyForCreatedTaskEvents) {
  struct Case {
    const char* name;
    std::string stream;
    int wakes;
  };
  const Case cases[] = {
      {"created", "event: task\ndata: {\"action\":\"created\"}\n\n", 1},
      {"burst of three", std::string(3, '\0'), 3},
      {"updated", "event: task\ndata: {\"action\":\"updated\"}\n\n", 0},
      {"other type", "event: project\ndata: {\"action\":\"created\"}\n\n", 0},
      {"empty object", "event: task\ndata: {}\n\n", 0},
      {"no data", "event: task\n\n", 0},
      {"not JSON", "event: task\ndata: created\n\n", 0},
      {"data lines joined are not one object",
       "event: task\ndata: {\"action\":\"created\"}\ndata: {}\n\n", 0},
      {"data over two lines with comments",
       ": keep-alive\nevent: task\ndata: {\"action\":\n: between\ndata: \"created\"}\n\n", 1},
      {"no blank line before the end", "event: task\ndata: {\"action\":\"created\"}\n", 0},
      {"CRLF and padding", "event:  task \r\ndata:{\"action\":\"created\"}\r\n\r\n", 1},
      {"type cleared after each event",
       "event: task\ndata: {}\n\ndata: {\"action\":\"created\"}\n\n", 0},
      {"comment ignored", ": ping\nevent: task\n: x\ndata: {\"action\":\"created\"}\n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = c.stream;
    if (c.stream == std::string(3, '\0')) {
      stream.clear();
      for (int i = 0; i < 3; ++i) stream += "event: task\ndata: {\"action\":\"created\"}\n\n";
    }
    FakeCoordinator server;
    LocalCluster cluster(newClient(server.url()), 1, {"ollama"}, false, "", "");
    ConsoleCapture console;
    int wakes = 0;
    std::jthread reader([&] { cluster.connectSSE(core::Context(), [&] { ++wakes; }); });
    ASSERT_TRUE(waitFor([&] { return server.streamsOpen() == 1; }));
    server.sendRaw(stream);
    server.closeStreams();
    reader.join();
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(console.out(), "LocalCluster: SSE connected to /api/events\n");
    EXPECT_EQ(console.err(), "");
  }
}

TEST(ConnectSSE, AStreamCutOffIsADisconnection) {
  FakeCoordinator server;
  LocalCluster cluster(newClient(server.url()), 1, {"ollama"}, false, "", "");
  ConsoleCapture console;
  std::atomic<int> wakes{0};
  std::jthread reader([&] { cluster.connectSSE(core::Context(), [&] { ++wakes; }); });
  ASSERT_TRUE(waitFor([&] { return server.streamsOpen() == 1; }));
  server.sendEvent("task", R"({"action":"created"})");
  ASSERT_TRUE(waitFor([&] { return wakes == 1; }));
  server.dropStreams();
  reader.join();
  EXPECT_EQ(console.err(), "LocalCluster: SSE disconnected; reconnecting...\n");
}

TEST(ConnectSSE, ReportsStatusAndConnectionFailures) {
  struct Case {
    const char* name;
    int status;  // 0: nobody listening
    std::string err;
  };
  const Case cases[] = {
      {"client error", 404, "LocalCluster: SSE unexpected status 404\n"},
      {"server error", 503, "LocalCluster: SSE unavailable; reconnecting...\n"},
      {"refused", 0, "LocalCluster: SSE disconnected; reconnecting...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator server;
    server.setEventsStatus(c.status);
    testing::RefusingPort refusing;
    std::string url =
        c.status == 0 ? "http://127.0.0.1:" + std::to_string(refusing.port()) : server.url();
    LocalCluster cluster(newClient(url), 1, {"ollama"}, false, "", "");
    ConsoleCapture console;
    int wakes = 0;
    cluster.connectSSE(core::Context(), [&] { ++wakes; });
    EXPECT_EQ(console.err(), c.err);
    EXPECT_EQ(console.out(), "");
  }
}

TEST(LoopInbox, ABurstOfWakeUpsIsOnePollAndTicksAreKept) {
  core::FakeClock clock;
  internal::LoopInbox inbox(clock, 10s, 60s);
  using Signal = internal::LoopInbox::Signal;
  inbox.postWake();
  inbox.postWake();
  inbox.postWake();
  clock.Advance(60s);  // a poll tick and a heartbeat tick are due
  core::Context ctx;
  EXPECT_EQ(inbox.Wait(ctx), Signal::HeartbeatTick);
  EXPECT_EQ(inbox.Wait(ctx), Signal::Wake);
  EXPECT_EQ(inbox.Wait(ctx), Signal::PollTick);
  EXPECT_EQ(inbox.Wait(ctx.WithTimeout(20ms)), std::nullopt);
}

// The loop waits on the clock until the next deadline, and a wake-up ends that wait. A loop that
// was busy past several poll deadlines gets one tick, and the next comes on the period's grid.
TEST(LoopInbox, WaitsOnTheClockUntilTheNextDeadlineOrAWakeUp) {
  core::FakeClock clock;
  internal::LoopInbox inbox(clock, 10s, 60s);
  using Signal = internal::LoopInbox::Signal;
  const core::Context ctx = core::Context().WithTimeout(10s);
  auto waitWhile = [&](const std::function<void()>& act) {
    std::optional<Signal> got;
    std::jthread loop([&] { got = inbox.Wait(ctx); });
    EXPECT_TRUE(clock.WaitForWaiters(1, ctx));
    act();
    loop.join();
    return got;
  };
  EXPECT_EQ(waitWhile([&] { inbox.postWake(); }), Signal::Wake);
  EXPECT_EQ(waitWhile([&] { clock.Advance(10s); }), Signal::PollTick);
  clock.Advance(35s);  // 45 s: the deadlines of 20, 30 and 40 s have passed
  EXPECT_EQ(inbox.Wait(ctx), Signal::PollTick);
  EXPECT_EQ(waitWhile([&] { clock.Advance(5s); }), Signal::PollTick);
  EXPECT_EQ(clock.Waits().back(), 5s);  // from 45 s to the deadline of 50 s
}

// A code task record for poll tests: stage and id given.
std::string taskJSON(std::int64_t id, const std::string& stage) {
  return R"({"id":)" + std::to_string(id) + R"(,"title":"T","stage":")" + stage + R"("})";
}

TEST_F(ClusterTest, PollRefusesTasksForEnginesThisWorkerLacks) {
  struct Case {
    const char* name;
    std::vector<std::string> providers;
    std::string stage;
    std::optional<std::string> reviewer_engine, coder_engine, coder_model;
    std::string line, failure;
  };
  const Case cases[] = {
      {"engine missing",
       {"opencode"},
       "review",
       "ollama",
       "ollama",
       std::nullopt,
       "LocalCluster: refused task 5: configured engine ollama is unavailable (set "
       "VT_REVIEWER_SESSION_ENGINE)\n",
       "configured engine ollama is unavailable on worker"},
      {"inference engine missing",
       {"opencode"},
       "code",
       "opencode",
       "opencode",
       "acme/coder-1",
       "LocalCluster: refused task 5: configured inference engine acme is unavailable (set "
       "VT_CODER_MODEL)\n",
       "configured inference engine acme is unavailable on worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator server;
    ScopedEnv reviewer("VT_REVIEWER_SESSION_ENGINE", c.reviewer_engine);
    ScopedEnv coder("VT_CODER_SESSION_ENGINE", c.coder_engine);
    ScopedEnv model("VT_CODER_MODEL", c.coder_model);
    server.addTask(taskJSON(5, c.stage));
    LocalCluster cluster(newClient(server.url()), 1, c.providers, false, "", "");
    ConsoleCapture console;
    cluster.poll(core::Context());
    EXPECT_EQ(console.err(), c.line);
    auto fails = server.requests("POST", "/api/task/5/fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].body,
              R"({"error":")" + c.failure + R"(","git_branch":"","git_status":"failed"})");
    EXPECT_EQ(cluster.state().active, 0);
  }
}

// A task queued before the worker subscribed to the event stream, or while the stream was down,
// is taken as soon as the stream (re)connects, not at the next 10-s tick. (Here every task is a
// review, which this worker refuses at once: the refusal shows the dequeue.)
TEST_F(ClusterTest, TheEventStreamsConnectionCatchesUpOnQueuedTasks) {
  auto cluster = make(1, {"opencode"});
  server_.addTask(taskJSON(5, "review"));
  ConsoleCapture console;
  core::Context root;
  const auto started = clock_.Now();
  cluster->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/task/5/fail") == 1; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));

  server_.closeStreams();
  ASSERT_TRUE(clock_.WaitForWaiters(2, core::Context().WithTimeout(10s)));  // loop, reconnect
  server_.addTask(taskJSON(6, "review"));
  clock_.Advance(5s);
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/task/6/fail") == 1; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  EXPECT_EQ(clock_.Now() - started, 5s);  // no poll tick came
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 2u);
  root.Cancel();
  cluster.reset();
}

// A report the server could not take waits on disk, and the heartbeat says so; the next worker
// on the same home sends it at its start, once, as the task would have.
TEST_F(ClusterTest, ARestartedWorkerSendsTheReportsAnEarlierOneLeft) {
  makeProject();
  const std::string outbox = core::joinPath(git_->home(), ".vntrl/outbox");
  server_.setReportAnswer({503, "down"});
  {
    auto first = make(1, {"ollama"});
    ConsoleCapture console;
    holdTask(*first, 7);
    releaseTask(*first);
    EXPECT_EQ(server_.count("POST", "/api/task/7/fail"), 4u);  // the client's four attempts
    first->sendClientHeartbeat();
    EXPECT_TRUE(core::contains(
        console.err(), "LocalCluster: 1 task report(s) wait in " + outbox + " for the server\n"))
        << console.err();
  }
  ASSERT_EQ(countWaitingReports(outbox), 1u);

  server_.setReportAnswer({200, "{}"});
  auto second = make(1, {"ollama"});
  ConsoleCapture console;
  core::Context root;
  second->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return countWaitingReports(outbox) == 0; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));
  root.Cancel();
  second.reset();
  auto reports = server_.requests("POST", "/api/task/7/fail");
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[4].body, reports[0].body);
  EXPECT_TRUE(core::contains(console.out(), "Outbox: delivered the waiting report of task 7\n"))
      << console.out();
}

TEST_F(ClusterTest, PollRespectsTheLimit) {
  auto busy = make(1, {"ollama"});
  holdTask(*busy, 10);
  ASSERT_EQ(server_.count("POST", "/api/dequeue"), 1u);
  server_.addTask(taskJSON(9, "code"));

  auto zero = make(0, {"ollama"});
  zero->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 1u);  // --max-workers 0 never dequeues
  busy->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 1u);  // one running task fills a limit of 1
  releaseTask(*busy);
}

// Tasks queued together are all taken on the one wake-up they cause, up to the limit; one
// announced while every slot is taken is taken as soon as a slot frees. The clock never moves:
// no poll tick is waited for.
TEST_F(ClusterTest, QueuedTasksFillEveryFreeSlotWithoutWaitingForATick) {
  auto cluster = make(3, {"ollama"});
  std::atomic<int> running{0};
  core::Notification release;
  cluster->registerEngine("ollama", [&](const EngineRun& run) -> EngineOutcome {
    ++running;
    (void)release.Wait(run.ctx);
    return {.Result = "done"};
  });
  // Plan tasks in a folder outside any repository: nothing but the engine runs.
  auto plan = [&](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"title":"T","stage":"plan","project_path":")" +
           home_.path() + R"("})";
  };
  for (int id = 1; id <= 3; ++id) server_.addTask(plan(id));
  ConsoleCapture console;
  core::Context root;
  const auto started = clock_.Now();
  cluster->RunBackground(root);
  ASSERT_TRUE(waitFor([&] { return running.load() == 3; }, 60s)) << console.err();
  ASSERT_TRUE(clock_.WaitForWaiters(1, core::Context().WithTimeout(10s)));

  server_.addTask(plan(4));
  server_.sendEvent("task", R"({"action":"created","task_id":4})");
  EXPECT_EQ(running.load(), 3);  // no slot for it yet
  release.Notify();
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/task/4/complete") == 1; }, 60s));
  EXPECT_EQ(clock_.Now(), started);
  root.Cancel();
  cluster.reset();
}

TEST_F(ClusterTest, AFullWorkerTakesTheNextQueuedTaskAsOneEnds) {
  auto cluster = make(1, {"ollama"});
  cluster->registerEngine("ollama",
                          [&](const EngineRun&) -> EngineOutcome { return {.Result = "done"}; });
  for (int id = 1; id <= 3; ++id) {
    server_.addTask(R"({"id":)" + std::to_string(id) +
                    R"(,"title":"T","stage":"plan","project_path":")" + home_.path() + R"("})");
  }
  ConsoleCapture console;
  core::Context root;
  const auto started = clock_.Now();
  cluster->RunBackground(root);
  // One slot: each task's end takes the next, none waits for a poll tick.
  ASSERT_TRUE(waitFor([&] { return server_.count("POST", "/api/task/3/complete") == 1; }, 60s))
      << console.err();
  EXPECT_EQ(clock_.Now(), started);
  root.Cancel();
  cluster.reset();
}

TEST(Poll, ReportsServerTroubleAndReportsNothingForAnUnreadableTask) {
  using testing::FakeResponse;
  struct Case {
    const char* name;
    FakeResponse dequeue;
    FakeResponse task;
    std::string err;
  };
  const Case cases[] = {
      {"dequeue refused", {404, "gone"}, {}, "LocalCluster: dequeue error: HTTP 404: gone\n"},
      {"server down", {503, "busy"}, {}, "LocalCluster: server unavailable; retrying...\n"},
      {"record unreadable",
       {200, R"({"id":9})"},
       {500, "boom"},
       "LocalCluster: get task 9 error: HTTP 500: boom\n"},
      {"queue empty", {200, "null"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer server;
    server.On("POST", "/api/dequeue", [&](const testing::FakeRequest&) { return c.dequeue; });
    server.On("GET", "/api/task/9", [&](const testing::FakeRequest&) { return c.task; });
    LocalCluster cluster(newClient(server.url()), 1, {"ollama"}, false, "", "");
    ConsoleCapture console;
    cluster.poll(core::Context());
    EXPECT_EQ(console.err(), c.err);
    EXPECT_TRUE(server.requests("POST", "/api/task/9/fail").empty());
    EXPECT_EQ(cluster.state().active, 0);
  }
}

TEST_F(ClusterTest, UpdateGatingWithAutoUpdateOff) {
  auto cluster = make(1, {"ollama"}, /*noUpdate=*/true);
  ConsoleCapture console;
  server_.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":" 9.9.9 ","latest_commit":"abcdef1"})");
  for (int i = 0; i < 3; ++i) cluster->sendClientHeartbeat();
  const std::string warning = std::string("LocalCluster: client is outdated (current=") +
                              core::Version + "/" + core::CommitHash +
                              " latest=9.9.9/abcdef1) and auto-update is disabled; refusing new "
                              "work until updated\n";
  EXPECT_EQ(console.err(), warning);  // once, however many heartbeats follow
  cluster->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 0u);
  EXPECT_TRUE(updates_.empty());

  server_.setClientHeartbeat(R"({"ok":true})");
  cluster->sendClientHeartbeat();
  cluster->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 1u);

  server_.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":"9.9.9","latest_commit":"abcdef1"})");
  cluster->sendClientHeartbeat();
  EXPECT_EQ(console.err(), warning + warning);  // printed again after the change
  auto beats = server_.requests("POST", "/api/client/heartbeat");
  EXPECT_TRUE(core::contains(beats[0].body, R"("auto_update_enabled":false)")) << beats[0].body;
}

TEST_F(ClusterTest, UpdateGatingWithAutoUpdateOnWaitsForRunningWork) {
  auto cluster = make(2, {"ollama"});
  server_.setClientHeartbeat(
      R"({"ok":true,"update_needed":true,"latest_version":"9.9.9","latest_commit":"abcdef1","download_url":"https://dl.example/v"})");
  holdTask(*cluster, 5);
  ASSERT_EQ(server_.count("POST", "/api/dequeue"), 1u);
  {
    ConsoleCapture console;
    cluster->sendClientHeartbeat();
    EXPECT_EQ(console.out(), std::string("LocalCluster: update pending (current=") + core::Version +
                                 "/" + core::CommitHash +
                                 " latest=9.9.9/abcdef1); will update after active work drains\n");
    EXPECT_TRUE(cluster->state().updatePending);
    cluster->poll(core::Context());  // still takes work while a task runs
    EXPECT_EQ(server_.count("POST", "/api/dequeue"), 2u);
    EXPECT_TRUE(updates_.empty());
  }
  releaseTask(*cluster);

  // Drained: the next poll refreshes the heartbeat (empty email) and updates instead of dequeuing.
  ConsoleCapture console;
  cluster->poll(core::Context());
  ASSERT_TRUE(updateEnded(*cluster));
  EXPECT_EQ(updates_, std::vector<std::string>{"https://dl.example/v"});
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 2u);
  auto beats = server_.requests("POST", "/api/client/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_TRUE(core::contains(beats[1].body, R"("email":"")")) << beats[1].body;
  EXPECT_TRUE(core::contains(console.out(), std::string("Update available: version=") +
                                                core::Version + " commit=" + core::CommitHash +
                                                " → version=9.9.9 commit=abcdef1. Updating...\n"));

  // A failed update clears the pending state and the next poll goes on to dequeue.
  update_error_ = "bad signature";
  cluster->poll(core::Context());
  ASSERT_TRUE(updateEnded(*cluster));
  EXPECT_EQ(console.err(), "Auto-update failed: bad signature\n");
  EXPECT_FALSE(cluster->state().updatePending);
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 2u);
  cluster->poll(core::Context());
  EXPECT_EQ(server_.count("POST", "/api/dequeue"), 3u);
}

TEST_F(ClusterTest, HeartbeatAppliesTheWorkerResetGeneration) {
  auto cluster = make(1, {"ollama"});
  home_.file(".vntrl/state/coder-kernel/a.json", R"({"notes":"old"})");
  home_.file(".vntrl/state/x.json", R"({"notes":"old"})");
  server_.setClientHeartbeat(R"({"ok":true,"worker_reset_generation":" r7 "})");
  ConsoleCapture console;
  cluster->sendClientHeartbeat();
  cluster->sendClientHeartbeat();
  EXPECT_EQ(console.out(),
            "LocalCluster: applied worker reset generation r7 (1 kernel state file(s) changed)\n");
  EXPECT_EQ(core::readFile(home_.path() + "/.vntrl/state/worker-reset-generation").value_or(""),
            "r7\n");
  EXPECT_EQ(core::readFile(home_.path() + "/.vntrl/state/x.json").value_or(""),
            R"({"notes":"old"})");

  home_.file(".vntrl/state/planner-kernel/p.json", "null");
  server_.setClientHeartbeat(R"({"ok":true,"worker_reset_generation":"r8"})");
  cluster->sendClientHeartbeat();
  EXPECT_TRUE(core::startsWith(console.err(), "LocalCluster: worker reset failed: "))
      << console.err();
}

TEST_F(ClusterTest, ServerMaxWorkersOverride) {
  struct Case {
    const char* name;
    std::optional<std::string> allow;
    std::optional<std::int64_t> value;
    std::int32_t want;
    std::string out;
  };
  const Case cases[] = {
      {"not allowed", std::nullopt, 3, 1,
       "LocalCluster: ignoring server max_workers=3 for ephemeral task worker local-1-2\n"},
      {"allowed", " Yes ", 3, 3, "LocalCluster: server updated max_workers to 3\n"},
      {"zero", "1", 0, 1, ""},
      {"equal", "1", 1, 1, ""},
      {"absent", "1", std::nullopt, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv allow("VT_ALLOW_SERVER_MAX_WORKERS", c.allow);
    LocalCluster cluster(newClient(server_.url()), 1, {"ollama"}, false, "", "");
    ConsoleCapture console;
    api::WorkerHeartbeatResp resp;
    resp.MaxWorkers = c.value;
    cluster.applyServerMaxWorkers(resp, "local-1-2");
    EXPECT_EQ(cluster.state().maxWorkers, c.want);
    EXPECT_EQ(console.out(), c.out);
  }
}

TEST(IsTransientWorkerNetError, Markers) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"HTTP 503: busy", true},
      {"Post \"x\": Connection refused", true},
      {"read: connection reset by peer", true},
      {"unexpected EOF", true},
      {"context deadline exceeded", true},
      {"HTTP 404: nope", false},
      {"decode dequeue response: bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isTransientWorkerNetError(core::Error(c.text)), c.want);
  }
}

TEST(KernelIPCServerOfTheCluster, StartedOnceAndReplacedWhenItsSocketIsGone) {
  TempDir tmp;
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  LocalCluster cluster(newClient("http://127.0.0.1:1"), 1, {"ollama"}, false, "", "");
  // A task that has ended starts no server.
  core::Context ended;
  ended.Cancel();
  auto refused = cluster.kernelSocket(ended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");

  auto first = cluster.ensureKernelIPCServer(core::Context());
  ASSERT_TRUE(first) << first.error().message();
  std::string path = (*first)->socketPath();
  EXPECT_TRUE(core::pathExists(path));
  auto again = cluster.ensureKernelIPCServer(core::Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto replaced = cluster.ensureKernelIPCServer(core::Context());
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(core::pathExists((*replaced)->socketPath()));

  cluster.closeKernelIPCServer();
  EXPECT_FALSE(core::pathExists(path));
}

}  // namespace
}  // namespace vexa::worker
