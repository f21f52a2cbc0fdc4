/*
 * Tests an outbox that keeps task reports on disk until the server has given a final answer. The
 * fixture's tests deliver reports, or plant files in a temporary directory, and choose the
 * server's answer through a status code or by pointing the client at a refusing port. They then
 * run flush() or flushIfDue() and compare the files left, the requests recorded and the console
 * lines. Time comes from a fake clock, so back-off is checked without waiting. Tables of cases
 * that share one fixture empty the directory before each case, because files and recorded requests
 * outlast a single case.
 */
#include "worker/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/test_env.h"

namespace vexa::worker {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedEnv;
using testing::TempDir;

// The worker id local-1-<id> matches the holder named in the fixture's task records, so a resend
// finds the task still held by its sender. An empty text gets a default: failure(6) carries
// "[ollama] boom 6" and the branch task/6-x.
OutboxReport failure(std::int64_t id, std::string text = "") {
  return {.kind = OutboxReport::Kind::Fail,
          .taskID = id,
          .workerID = "local-1-" + std::to_string(id),
          .text = text.empty() ? "[ollama] boom " + std::to_string(id) : std::move(text),
          .gitBranch = "task/" + std::to_string(id) + "-x",
          .gitStatus = "failed"};
}

// The mask removes the file type bits, so directories and files compare with plain octal such as
// 0700. A failed stat gives 0, which matches no mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An outbox in a temporary directory, on a fake clock, whose client talks to a fake server that
// answers every report with `status` (settable while the test runs), or to nobody after down().
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    // Only ids 1 to 9 have routes; a test that uses another id must register its own.
    for (int id = 1; id <= 9; ++id) {
      // The task's record as a worker holding it sees it.
      server_.On("GET", "/api/task/" + std::to_string(id), [id](const FakeRequest&) {
        return FakeResponse{200, R"({"id":)" + std::to_string(id) +
                                     R"(,"status":"running","worker_id":"local-1-)" +
                                     std::to_string(id) + R"("})"};
      });
    }
    for (const char* kind : {"complete", "fail"}) {
      for (int id = 1; id <= 9; ++id) {
        server_.On("POST", "/api/task/" + std::to_string(id) + "/" + kind,
                   [this](const FakeRequest&) {
                     // The status is read when the request arrives, so a test can change the
                     // answer between two passes. The body "gone" is the text that the expected
                     // console lines quote after the HTTP code.
                     return FakeResponse{status_.load(), status_ < 400 ? "{}" : "gone"};
                   });
      }
    }
    auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 10s});
    client_ = std::make_shared<api::Client>(server_.url(), "key-1", http);
    // Returns at once instead of pausing between retries, so the four attempts on a 503 cost no
    // time. The result still turns false once the context is done.
    client_->sleep = [](const core::Context& ctx, core::Duration) { return !ctx.Done(); };
    (void)core::setLogSink([](std::string_view) {});  // the client's retry lines
  }
  // The sink is not tied to the fixture's life; without this, tests that run later would keep the
  // one that swallows every line.
  ~OutboxTest() override { (void)core::setLogSink({}); }

  // Directory and clock always come from the fixture, whatever the test passes. A zero retry
  // period becomes 60s, on which the "1m0s" in the expected lines rests. The outbox gets plain
  // pointers to the client and the clock, so it must be gone before the fixture is.
  std::unique_ptr<Outbox> make(OutboxOptions options = {}) {
    options.dir = dir_;
    options.clock = &clock_;
    if (options.retryPeriod == core::Duration::zero()) options.retryPeriod = 60s;
    return std::make_unique<Outbox>(client_.get(), options);
  }
  // Changes the address in the client that the outbox already holds, so an outage can begin and
  // end without building a new outbox.
  void down() { client_->BaseURL = "http://127.0.0.1:" + std::to_string(refusing_.port()); }
  void up() { client_->BaseURL = server_.url(); }
  // The files of the outbox directory, by name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that does not exist yields an empty list instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. The number in front of each name is padded with zeros, so
    // sorting by name is also sorting by number.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The paths of the reports the server received, in order.
  std::vector<std::string> reported() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) {
      // Requests for task records are GETs and are left out, so counts cover only attempts to post
      // a report.
      if (r.method == "POST") paths.push_back(r.path);
    }
    return paths;
  }

  // Must stay above dir_, which is built from its path: members are initialised in the order they
  // are declared.
  TempDir tmp_;
  // The fixture does not create this directory, so the mode found on it after a delivery is the
  // outbox's own doing.
  const std::string dir_ = tmp_.path() + "/outbox";
  core::FakeClock clock_;
  testing::FakeServer server_;
  testing::RefusingPort refusing_;
  // Atomic, so that a handler may read it while the test sets it.
  std::atomic<int> status_{200};
  std::shared_ptr<api::Client> client_;
};

// Follows one report through its whole life: the failed delivery writes a file, flush() sends it
// once the server is back, and the file goes away. The second flush() must find nothing left,
// which the single recorded request shows.
TEST_F(OutboxTest, AReportSurvivesAServerThatIsDown) {
  auto outbox = make();
  // The text holds markup characters and a byte that is not valid UTF-8, and the optional values
  // are filled in. Comparing the bodies below then shows that the trip through the file does not
  // alter the request.
  OutboxReport report{.kind = OutboxReport::Kind::Complete,
                      .taskID = 6,
                      .workerID = "local-1-6",
                      .text = "Done <ok> & \xff",
                      .gitBranch = "task/6-x",
                      .gitStatus = "success",
                      .costUSD = 0.25,
                      .turns = 3,
                      .verdict = "approved",
                      .sessionRef = api::TaskSessionRef{
                          .ProviderName = "opencode", .SessionID = "s-1", .MessageID = "m-2"}};
  ConsoleCapture console;
  down();
  EXPECT_FALSE(outbox->deliver(report));
  ASSERT_EQ(files(), std::vector<std::string>{"0000000001-task-6.json"});
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/0000000001-task-6.json"), 0600u);
  // waiting() asks the outbox object while countWaitingReports() needs only the directory; both
  // must give the same count.
  EXPECT_EQ(outbox->waiting(), 1u);
  EXPECT_EQ(countWaitingReports(dir_), 1u);
  // Only the start is compared, because the connection error after the colon has no fixed wording
  // here.
  EXPECT_TRUE(core::startsWith(console.err(),
                               "Outbox: 1 task report(s) wait to be sent; next try in 1m0s: "))
      << console.err();

  up();
  outbox->flush();
  outbox->flush();
  auto sent = server_.requests("POST", "/api/task/6/complete");
  ASSERT_EQ(sent.size(), 1u);
  // The very request the task would have sent.
  EXPECT_EQ(sent[0].body, api::Client::completeBody(report.text, "task/6-x", "success", 0.25, 3,
                                                    "approved", &*report.sessionRef));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(console.out(), "Outbox: delivered the waiting report of task 6\n");
}

// Answers fall into three groups. An accepted report goes silently; 404 and 409 are final, so the
// report is dropped with a line and still counts as delivered; 400 and 503 leave it waiting.
TEST_F(OutboxTest, EndedOrUnknownTasksCountAsDelivered) {
  struct Case {
    const char* name;
    int status;
    bool delivered;
    std::size_t attempts;  // the client retries server errors
    std::string line;
  };
  const Case cases[] = {
      {"accepted", 200, true, 1, ""},
      {"unknown task", 404, true, 1,
       "Outbox: the server no longer takes a report of task 6 (HTTP 404: gone); it is dropped\n"},
      {"already ended", 409, true, 1,
       "Outbox: the server no longer takes a report of task 6 (HTTP 409: gone); it is dropped\n"},
      {"refused", 400, false, 1,
       "Outbox: 1 task report(s) wait to be sent; next try in 1m0s: HTTP 400: gone\n"},
      {"server error", 503, false, 4,
       "Outbox: 1 task report(s) wait to be sent; next try in 1m0s: HTTP 503: gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A report kept by the previous case would otherwise be found by the new outbox and sent ahead
    // of this one.
    std::filesystem::remove_all(dir_);
    status_ = c.status;
    auto outbox = make();
    ConsoleCapture console;
    const std::size_t before = reported().size();
    EXPECT_EQ(outbox->deliver(failure(6)).has_value(), c.delivered);
    EXPECT_EQ(outbox->waiting(), c.delivered ? 0u : 1u);
    outbox->flush();  // once delivered, nothing is sent or printed again
    // A kept report is tried by deliver() and again by flush(), so the attempts count twice: 4 * 2
    // = 8 posts for a 503, 1 * 2 = 2 for a 400.
    EXPECT_EQ(reported().size() - before, c.attempts * (c.delivered ? 1 : 2));
    // The second failure in a row doubles the wait, so the same line is expected again with 2m0s.
    EXPECT_EQ(console.err(),
              c.delivered ? c.line : c.line + core::replaceAll(c.line, "in 1m0s", "in 2m0s"));
  }
}

// A report sent again is sent only while the server still has the task running on this worker:
// one that ended (an answer may have been lost), was cancelled or was queued again gets none.
TEST_F(OutboxTest, AWaitingReportIsDroppedForATaskTheServerNoLongerRuns) {
  struct Case {
    const char* name;
    FakeResponse record;
    bool sent;
    std::string reason;  // of the line, when dropped
  };
  // The report names local-1-6 as its worker. A record without a holder, or one that cannot be
  // parsed, does not show that the task has moved on, so the report still goes out. Another
  // status, another holder or a 404 drops it.
  const Case cases[] = {
      {"running here", {200, R"({"id":6,"status":"running","worker_id":"local-1-6"})"}, true, ""},
      {"record without a holder", {200, R"({"id":6,"status":"running"})"}, true, ""},
      {"record unreadable", {200, "<html>"}, true, ""},
      {"cancelled", {200, R"({"id":6,"status":"rejected"})"}, false, "status rejected"},
      {"ended", {200, R"({"id":6,"status":"done"})"}, false, "status done"},
      {"queued again", {200, R"({"id":6,"status":"queued"})"}, false, "status queued"},
      {"taken by another worker",
       {200, R"({"id":6,"status":"running","worker_id":"local-2-6"})"},
       false,
       "held by worker local-2-6"},
      {"unknown", {404, "no such task"}, false, "HTTP 404: no such task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    server_.On("GET", "/api/task/6", [&](const FakeRequest&) { return c.record; });
    auto outbox = make();
    ConsoleCapture console;
    // The first delivery fails at a dead port, so the server records no post from it and the
    // report is on disk when flush() runs.
    down();
    EXPECT_FALSE(outbox->deliver(failure(6)));
    up();
    const std::size_t before = reported().size();
    outbox->flush();
    EXPECT_EQ(reported().size() - before, c.sent ? 1u : 0u);
    EXPECT_EQ(outbox->waiting(), 0u);
    if (!c.sent) {
      // The failed delivery has already printed its own line, so only the end of the output is
      // compared.
      EXPECT_TRUE(core::endsWith(console.err(),
                                 "Outbox: the server no longer takes a report of "
                                 "task 6 (" +
                                     c.reason + "); it is dropped\n"))
          << console.err();
    }
  }
}

// What waits goes out oldest first; a server that cannot be reached ends the pass at the first.
TEST_F(OutboxTest, ResendsOldestFirstAndStopsAtAnUnreachableServer) {
  auto outbox = make();
  ConsoleCapture console;
  status_ = 503;
  // The ids arrive out of numeric order, to tell the order of arrival from the order of ids. Three
  // deliveries with four attempts each make the 12 posts expected below.
  for (int id : {3, 1, 2}) EXPECT_FALSE(outbox->deliver(failure(id)));
  EXPECT_EQ(files(), (std::vector<std::string>{"0000000001-task-3.json", "0000000002-task-1.json",
                                               "0000000003-task-2.json"}));
  // Each delivery tried the oldest report alone, four times.
  EXPECT_EQ(reported(), std::vector<std::string>(12, "/api/task/3/fail"));

  status_ = 200;
  outbox->flush();
  const auto all = reported();
  // Skips the 12 failed posts; a single pass then sends all three reports, one post each.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 12, all.end()),
            (std::vector<std::string>{"/api/task/3/fail", "/api/task/1/fail", "/api/task/2/fail"}));
  EXPECT_TRUE(files().empty());
}

// A file that cannot be used is renamed and must not hold up the reports behind it. The bad file
// has the lower number, so it comes before the good one.
TEST_F(OutboxTest, UnreadableFilesAreMovedAside) {
  struct Case {
    const char* name;
    std::string content;  // "DIR": a directory of that name
  };
  // The fifth case is well-formed JSON, but its task_id 9 contradicts the 5 in the file name.
  const Case cases[] = {
      {"not JSON", "{\"kind\":"},
      {"not an object", "[1]"},
      {"member of the wrong type", R"({"kind":"fail","task_id":"5"})"},
      {"unknown kind", R"({"kind":"retry","task_id":5})"},
      {"another task's report", R"({"kind":"fail","task_id":9})"},
      {"a directory", "DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(core::makeDirs(dir_, 0700));
    const std::string bad = dir_ + "/0000000001-task-5.json";
    if (c.content == "DIR") {
      ASSERT_TRUE(core::makeDirs(bad, 0700));
    } else {
      ASSERT_TRUE(core::writeFileAtomic(bad, c.content, 0600));
    }
    // A report kept by an earlier worker, as it is on disk.
    ASSERT_TRUE(core::writeFileAtomic(
        dir_ + "/0000000002-task-4.json",
        R"({"kind":"fail","task_id":4,"worker_id":"local-1-4","error":"boom","git_branch":"",)"
        R"("git_status":"failed"})",
        0600));
    auto outbox = make();
    ConsoleCapture console;
    // The server still holds the requests of earlier cases, so this case counts from here.
    const std::size_t before = server_.requests("POST", "/api/task/4/fail").size();
    outbox->flush();
    const std::string err = console.err();
    EXPECT_TRUE(core::startsWith(
        err, "Outbox: moved the unreadable report file " + bad + " aside to " + bad + ".corrupt: "))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(files(), std::vector<std::string>{"0000000001-task-5.json.corrupt"});
    auto sent = server_.requests("POST", "/api/task/4/fail");
    ASSERT_EQ(sent.size(), before + 1);
    // The planted file has no session members, hence the null session reference in the expected
    // body.
    EXPECT_EQ(sent.back().body, api::Client::failBody("boom", "", "failed", nullptr));
    EXPECT_TRUE(server_.requests("POST", "/api/task/5/fail").empty());
    // The .corrupt file is still in the directory but does not count as waiting.
    EXPECT_EQ(outbox->waiting(), 0u);
  }
}

TEST_F(OutboxTest, WhenFullTheOldestReportIsDroppedWithALine) {
  struct Case {
    const char* name;
    std::size_t maxFiles;
    std::uint64_t maxBytes;
  };
  // Each case lets one limit bite while the other is far off. By bytes, three reports take about
  // 3.6 KB and exceed 2500, while two take about 2.4 KB and fit.
  const Case cases[] = {
      {"by count", 2, 64u << 20}, {"by bytes", 1000, 2500},  // two reports of about 1.2 KB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    auto outbox = make({.maxFiles = c.maxFiles, .maxBytes = c.maxBytes});
    ConsoleCapture console;
    status_ = 503;
    for (int id = 1; id <= 3; ++id)
      EXPECT_FALSE(outbox->deliver(failure(id, std::string(1000, 'e'))));
    // Numbers are not handed out again: with report 1 gone, the others keep 2 and 3.
    EXPECT_EQ(files(),
              (std::vector<std::string>{"0000000002-task-2.json", "0000000003-task-3.json"}));
    EXPECT_TRUE(core::contains(console.err(),
                               "Outbox: full (" + std::to_string(c.maxFiles) + " reports or " +
                                   std::to_string(c.maxBytes) +
                                   " bytes at most); dropped the oldest report, of task 1\n"))
        << console.err();
    status_ = 200;
    outbox->flush();
    EXPECT_TRUE(files().empty());
  }
}

// Timed passes come a retry period after a failed one, doubled after each further failure up to
// eight times the period; a delivery brings the period back.
TEST_F(OutboxTest, TimedPassesBackOffOnTheClock) {
  auto outbox = make({.retryPeriod = 60s});
  ConsoleCapture console;
  status_ = 503;
  EXPECT_FALSE(outbox->deliver(failure(1)));
  // The delivery itself made the first failed attempts and started the first wait of 60s.
  std::size_t attempts = reported().size();
  // The wait doubles from 60s to 480s, eight periods, and the repeated 480s shows that it stops
  // there.
  for (auto wait : {60s, 120s, 240s, 480s, 480s}) {
    SCOPED_TRACE(core::formatDuration(wait));
    // One second before the wait is over nothing may be sent; the next second makes the pass due.
    // Each turn thus moves the clock by exactly one wait.
    clock_.Advance(wait - 1s);
    outbox->flushIfDue();
    EXPECT_EQ(reported().size(), attempts);
    clock_.Advance(1s);
    outbox->flushIfDue();
    EXPECT_EQ(reported().size(), attempts + 4);
    attempts = reported().size();
  }
  EXPECT_TRUE(core::contains(console.err(), "next try in 8m0s: HTTP 503: gone\n"));
  status_ = 200;
  clock_.Advance(480s);
  outbox->flushIfDue();
  EXPECT_EQ(outbox->waiting(), 0u);
  // Nothing waits: later ticks send nothing.
  clock_.Advance(3600s);
  outbox->flushIfDue();
  // The extra post is the one that succeeded; `attempts` was last set at the end of the loop.
  EXPECT_EQ(reported().size(), attempts + 1);
}

// Blanks around the number are ignored. Zero, a negative number and text such as "1m" give the
// default of 60s, just as an unset variable does.
TEST(OutboxRetryPeriod, ReadFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    core::Duration want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 60s}, {"seconds", " 5 ", 5s},      {"zero", "0", 60s},
      {"negative", "-3", 60s},      {"not a number", "1m", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VT_OUTBOX_RETRY_SECONDS", c.value);
    EXPECT_EQ(outboxRetryPeriod(), c.want);
  }
}

}  // namespace
}  // namespace vexa::worker
