/*
 * Drives the executor through whole tasks and compares the result texts, the HTTP reports and the
 * console output word for word. The first tests need no browser: they use null pointers or Browser
 * objects that are never connected, and a fake server plays the coordination side. Tests of
 * polling call processNext and let the client list, claim and report against FakeBrowserQueue;
 * tests of a single action call execute directly with a null client. The ExecutorWithBrowsers
 * tests connect two shared Chromium instances and serve them pages from a local server. Several of
 * these depend on order, because a task acts on the page the one before it left.
 */
#include "browser/executor.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/chromium.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::browser {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// The browser queue of a coordination server: pending tasks in order, claims that can be
// refused, and the reports as they arrived.
class FakeBrowserQueue {
 public:
  // The handler reads the lists at request time, so tasks added later show up in the next poll.
  FakeBrowserQueue() {
    server.On("GET", "/api/browser/tasks", [this](const FakeRequest& r) {
      // A poll that asks for anything but pending tasks gets a 400, so a changed query makes the
      // queue look broken instead of passing unnoticed.
      if (r.query != "status=pending") return FakeResponse{400, "bad query"};
      std::lock_guard lock(mu_);
      std::string list = "[";
      for (const auto& [id, json] : tasks_) {
        // A claimed task leaves the list for good, whatever becomes of its report. That is what
        // lets the next processNext move on to the next id.
        if (claimed_.count(id) != 0) continue;
        // The list already holds "[" at the start, so a size above 1 means an earlier task was
        // written and a comma is due: two tasks give "[{..},{..}".
        list += (list.size() > 1 ? "," : "") + json;
      }
      return FakeResponse{200, list + "]"};
    });
  }

  // Adds a pending task; its claim, complete and fail routes answer 200 unless told otherwise.
  void add(std::int64_t id, const std::string& json, int claim_status = 200,
           int report_status = 200) {
    // The lock covers tasks_, which the list handler reads while answering requests. The routes
    // below capture id and the statuses by value because they run after add has returned.
    std::lock_guard lock(mu_);
    tasks_.emplace_back(id, json);
    const std::string base = "/api/browser/tasks/" + std::to_string(id);
    server.On("POST", base + "/claim", [this, id, claim_status](const FakeRequest&) {
      std::lock_guard l(mu_);
      // A refused claim returns before the insert, so the task stays in the pending list and the
      // next poll meets it again.
      if (claim_status >= 400) return FakeResponse{claim_status, "already claimed"};
      claimed_.insert(id);
      return FakeResponse{200, "{}"};
    });
    for (const char* verb : {"/complete", "/fail"}) {
      server.On("POST", base + verb, [report_status](const FakeRequest&) {
        return FakeResponse{report_status, report_status >= 400 ? "nope" : ""};
      });
    }
  }

  // "POST /api/browser/tasks/1/complete {...}" for every report, in order.
  std::vector<std::string> reports() const {
    // Built from the requests the server recorded, not from its answers, so a report that was
    // answered with an error is listed too. Claims are POSTs as well and are left out by their
    // path ending.
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "POST" && !core::endsWith(r.path, "/claim")) {
        out.push_back(r.path + " " + r.body);
      }
    }
    return out;
  }

  FakeServer server;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::string>> tasks_;  // guarded by mu_
  std::set<std::int64_t> claimed_;                           // guarded by mu_
};

std::shared_ptr<api::Client> clientFor(const FakeServer& server) {
  auto client = std::make_shared<api::Client>(
      server.url(), "key",
      std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 10s}));
  // The client's waits return at once, so a test never spends real time in a pause the client
  // makes through this hook.
  client->sleep = [](const core::Context&, core::Duration) { return true; };
  return client;
}

// Goes through the same decoder the API client offers, so the tests cover missing and mistyped
// members as decoding leaves them. Both value() calls throw on an error, so a malformed task in a
// test fails that test.
api::BrowserTask task(const std::string& json) {
  return api::decodeBrowserTask(core::parseJson(json).value()).value();
}

// Both browsers only need distinct addresses here: Connect is never called, which shows that
// "connected" means a non-null pointer to the executor. The last case pins that targets are
// case-sensitive, as "DC" is unknown while "dc" is accepted.
TEST(BrowserFor, ChoosesByTarget) {
  Browser dc("http://127.0.0.1:1"), hdc("http://127.0.0.1:2");
  struct Case {
    const char* name;
    Browser* dc;
    Browser* hdc;
    std::string target;
    Browser* want;
    std::string error;
  };
  const Case cases[] = {
      {"empty prefers headless", &dc, &hdc, "", &hdc, ""},
      {"empty falls back to visible", &dc, nullptr, "", &dc, ""},
      {"hdc falls back to visible", &dc, nullptr, "hdc", &dc, ""},
      {"dc", &dc, &hdc, "dc", &dc, ""},
      {"none connected", nullptr, nullptr, "", nullptr, "no browser connected"},
      {"dc missing", nullptr, &hdc, "dc", nullptr, "DC (visible) browser not connected"},
      {"unknown", &dc, &hdc, "DC", nullptr, "unknown target: DC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserExecutor exec(nullptr, c.dc, c.hdc, 1ms);
    auto got = exec.browserFor(c.target);
    // An empty error text marks a case that expects a browser, so want is only compared there.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Almost all cases run with no browser at all, so a parameter message can only appear if the
// parameters were checked first. The later cases have acceptable parameters, or an action that
// ignores bad ones, and so get as far as the missing browser. The client is null because execute
// does not report anything itself.
TEST(BrowserExecutorExecute, ParameterErrorsComeBeforeBrowserErrors) {
  Browser only_dc("http://127.0.0.1:1");
  struct Case {
    const char* name;
    std::string task;
    bool with_dc;
    std::string error;
  };
  // The two cookie-sync cases show that this action needs both browsers whatever its target says:
  // with target "hdc" and nothing connected it names DC, and with target "dc" and DC present it
  // goes on to name HDC.
  const Case cases[] = {
      {"click without params", R"({"action":"click"})", false, "click requires selector param"},
      {"click with empty selector", R"({"action":"click","params":{"selector":""}})", false,
       "click requires selector param"},
      {"click params not an object", R"({"action":"click","params":"#a"})", false,
       "click requires selector param"},
      {"type without text", R"({"action":"type","params":{"selector":"#a","text":""}})", false,
       "type requires selector and text params"},
      {"extract", R"({"action":"extract","params":null})", false,
       "extract requires selector param"},
      {"wait_for", R"({"action":"wait_for","params":{"timeout":3}})", false,
       "wait_for requires selector param"},
      {"evaluate", R"({"action":"evaluate","params":{"js":5}})", false,
       "evaluate requires js param"},
      {"close_tab", R"({"action":"close_tab","params":{}})", false,
       "close_tab requires target_id param"},
      {"screenshot params", R"({"action":"screenshot","params":[1]})", false,
       "parse screenshot params: "},
      {"unknown action", R"({"action":"Navigate"})", false, "unknown action: Navigate"},
      {"then the browser", R"({"action":"click","params":{"selector":"#a"}})", false,
       "no browser connected"},
      {"scroll ignores bad params", R"({"action":"scroll","params":[1]})", false,
       "no browser connected"},
      {"unknown target", R"({"action":"navigate","target":"tab"})", false, "unknown target: tab"},
      {"cookie-sync needs DC", R"({"action":"cookie-sync","target":"hdc"})", false,
       "DC (visible) browser not connected"},
      {"cookie-sync needs HDC", R"({"action":"cookie-sync","target":"dc"})", true,
       "HDC (headless) browser not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserExecutor exec(nullptr, c.with_dc ? &only_dc : nullptr, nullptr, 1ms);
    auto got = exec.execute(core::Context(), task(c.task));
    ASSERT_FALSE(got.has_value());
    // An expected text ending in ": " is a prefix, since what follows is the JSON library's own
    // wording. All others must match in full.
    if (core::endsWith(c.error, ": ")) {
      EXPECT_TRUE(core::startsWith(got.error().message(), c.error)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The 409 must stop the task before anything is printed or reported. Had it been carried out, the
// null browsers would have produced a failure line and a fail report.
TEST(BrowserExecutorPoll, RefusedClaimLeavesNoTrace) {
  FakeBrowserQueue queue;
  queue.add(4, R"({"id":4,"action":"navigate","url":"http://x/"})", 409);
  BrowserExecutor exec(clientFor(queue.server), nullptr, nullptr, 1ms);
  testing::ConsoleCapture console;
  exec.processNext(core::Context());
  exec.processNext(core::Context());
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
  EXPECT_TRUE(queue.reports().empty());
  EXPECT_EQ(queue.server.requests("POST", "/api/browser/tasks/4/claim").size(), 2u)
      << "the task stays pending and is tried again";
}

// The single recorded request shows that a 403 on the list is not retried within the poll and that
// no claim follows it.
TEST(BrowserExecutorPoll, ListFailuresAreSilent) {
  FakeServer server;
  server.On("GET", "/api/browser/tasks", [](const auto&) { return FakeResponse{403, "no"}; });
  BrowserExecutor exec(clientFor(server), nullptr, nullptr, 1ms);
  testing::ConsoleCapture console;
  exec.processNext(core::Context());
  EXPECT_EQ(console.out() + console.err(), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Task 7 is claimed but its fail report is answered with 400. The second poll must then take task
// 8, not repeat 7, and each report must have been sent once.
TEST(BrowserExecutorPoll, FailedReportsArePrintedAndDropped) {
  FakeBrowserQueue queue;
  queue.add(7, R"({"id":7,"action":"fly","url":"u","target":"dc"})", 200, 400);
  queue.add(8, R"({"id":8,"action":"scroll","params":{"direction":"left"}})", 200, 200);
  BrowserExecutor exec(clientFor(queue.server), nullptr, nullptr, 1ms);
  testing::ConsoleCapture console;
  exec.processNext(core::Context());
  exec.processNext(core::Context());
  // An empty URL still leaves its separating space, hence the two blanks after "scroll", and a
  // task without a target is shown as hdc. The outcome goes to standard output, while the trouble
  // with reporting it goes to standard error.
  EXPECT_EQ(console.out(),
            "Browser task #7: fly u [dc]\n"
            "  Failed: unknown action: fly\n"
            "Browser task #8: scroll  [hdc]\n"
            "  Failed: no browser connected\n");
  EXPECT_EQ(console.err(), "  Failed to report browser task 7 failure: HTTP 400: nope\n");
  EXPECT_EQ(queue.reports(), (std::vector<std::string>{
                                 R"(/api/browser/tasks/7/fail {"error":"unknown action: fly"})",
                                 R"(/api/browser/tasks/8/fail {"error":"no browser connected"})"}));
}

// The queue is empty, so each request is one list call and three of them prove that Run keeps
// polling. The exact output then shows that polls which find nothing print nothing.
TEST(BrowserExecutorRun, PollsUntilCancelled) {
  FakeBrowserQueue queue;
  BrowserExecutor exec(clientFor(queue.server), nullptr, nullptr, 2ms);
  testing::ConsoleCapture console;
  core::Context ctx;
  std::jthread runner([&] { exec.Run(ctx); });
  // EXPECT and not ASSERT: an early return would destroy runner, which joins, while ctx was never
  // cancelled and Run would not end.
  EXPECT_TRUE(testing::waitFor([&] { return queue.server.requests().size() >= 3; }));
  ctx.Cancel();
  // Joined before the output is read, so Run has finished printing by then.
  runner.join();
  EXPECT_EQ(console.out(), "Browser executor started, polling every 2ms\n");
}

TEST(BrowserExecutorPoll, PrintedTextIsEscapedAndRedacted) {
  FakeBrowserQueue queue;
  queue.add(9, R"({"id":9,"action":"fl\u001b[2Jy","url":"http://me:s3cret@h/\u0007"})");
  BrowserExecutor exec(clientFor(queue.server), nullptr, nullptr, 1ms);
  testing::ConsoleCapture console;
  exec.processNext(core::Context());
  EXPECT_EQ(console.out(),
            "Browser task #9: fl\\x1b[2Jy http://xxxxx@h/\\x07 [hdc]\n"
            "  Failed: unknown action: fl\\x1b[2Jy\n");
  EXPECT_EQ(queue.reports(),
            (std::vector<std::string>{
                R"(/api/browser/tasks/9/fail {"error":"unknown action: fl\u001b[2Jy"})"}))
      << "the server gets the text as it is";
}

TEST(TaskWait, ClampsWhatTheServerAsks) {
  struct Case {
    const char* name;
    double seconds;
    core::Duration want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The fallback is 10s in each case, so a want of 10s means the value was rejected. 600 seconds
  // is exactly kMaxTaskWait and 601 is cut down to it. 1e300 must be limited before it is
  // converted, because it fits no duration's integer count.
  const Case cases[] = {
      {"seconds", 1.5, 1500ms},
      {"the longest wait", 600, kMaxTaskWait},
      {"beyond the longest", 601, kMaxTaskWait},
      {"beyond any duration", 1e300, kMaxTaskWait},
      {"infinity", inf, kMaxTaskWait},
      {"zero", 0, 10s},
      {"negative", -5, 10s},
      {"negative infinity", -inf, 10s},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taskWait(c.seconds, 10s).count(), c.want.count());
  }
}

// Tasks against real browsers: a page server, one connected browser per slot.
class ExecutorWithBrowsers : public ::testing::Test {
 protected:
  // Slot 0 becomes the visible browser and slot 1 the headless one. GTEST_SKIP returns from SetUp
  // and keeps the test body from running, so the tests below may use both browsers without a null
  // check.
  void SetUp() override {
    for (int slot : {0, 1}) {
      chrome_[slot] = testing::sharedChromium(slot);
      if (chrome_[slot] == nullptr) GTEST_SKIP() << testing::chromiumMissing();
    }
    // Swallows what is printed while connecting; it ends with SetUp, before a test starts its own
    // capture.
    testing::ConsoleCapture quiet;
    dc_ = std::make_unique<Browser>(chrome_[0]->url(), BrowserOptions{.files_dir = files_.path()});
    hdc_ = std::make_unique<Browser>(chrome_[1]->url(), BrowserOptions{.files_dir = files_.path()});
    ASSERT_TRUE(dc_->Connect(ctx_).has_value());
    ASSERT_TRUE(hdc_->Connect(ctx_).has_value());
  }

  core::Context ctx_;
  // Declared before dc_ and hdc_, so it is destroyed after them and the directory outlasts the
  // browsers that use it.
  testing::TempDir files_;  // the browser directory
  testing::Chromium* chrome_[2] = {nullptr, nullptr};
  // Shared and never stopped during the run: a browser keeps idle connections to it open,
  // and a server's stop waits for those. At exit the browsers are gone first.
  static std::string pageURL() {
    static FakeServer pages;
    // Initialising a static runs the lambda once, on the first call, so the routes are registered
    // a single time however often the URL is asked for.
    static const bool routed = [] {
      // The scripts and tests reach the paragraph simply as out, since browsers expose elements
      // with an id as global names. The second paragraph is there so that extract has two lines to
      // join.
      pages.On("GET", "/page", [](const auto&) {
        return FakeResponse{200,
                            "<title>T</title><button id=b onclick=\"out.textContent='clicked'\">"
                            "b</button><p id=out>idle</p><p>second</p><input id=in>",
                            "text/html"};
      });
      // #later appears 300 ms after the load.
      pages.On("GET", "/later", [](const auto&) {
        return FakeResponse{200,
                            "<title>L</title><input id=up type=file><script>setTimeout(() => {"
                            "const p = document.createElement('p'); p.id = 'later';"
                            "p.textContent = 'later'; document.body.appendChild(p); }, 300)"
                            "</script>",
                            "text/html"};
      });
      return true;
    }();
    (void)routed;
    return pages.url() + "/page";
  }
  std::unique_ptr<Browser> dc_, hdc_;
};

// The three tasks share one page: the first opens it, the second clicks #b, whose handler changes
// #out from "idle" to "clicked", and the third reads that text back. Run in another order, the
// last result would differ.
TEST_F(ExecutorWithBrowsers, ThreeTasksOverThreePollsInOrder) {
  FakeBrowserQueue queue;
  const std::string url = pageURL();
  queue.add(1, R"({"id":1,"action":"navigate","url":")" + url + R"(","target":"dc"})");
  queue.add(2, R"({"id":2,"action":"click","target":"dc","params":{"selector":"#b"}})");
  queue.add(3, R"({"id":3,"action":"evaluate","target":"dc","params":{"js":"out.textContent"}})");
  BrowserExecutor exec(clientFor(queue.server), dc_.get(), nullptr, 1ms);
  testing::ConsoleCapture console;
  for (std::size_t poll = 1; poll <= 3; ++poll) {
    exec.processNext(ctx_);
    EXPECT_EQ(queue.reports().size(), poll) << "one task per poll";
  }
  EXPECT_EQ(queue.reports(),
            (std::vector<std::string>{R"(/api/browser/tasks/1/complete {"result":"navigated"})",
                                      R"(/api/browser/tasks/2/complete {"result":"clicked #b"})",
                                      R"(/api/browser/tasks/3/complete {"result":"clicked"})"}));
  EXPECT_EQ(console.out(), "Browser task #1: navigate " + url +
                               " [dc]\n  Done\n"
                               "Browser task #2: click  [dc]\n  Done\n"
                               "Browser task #3: evaluate  [dc]\n  Done\n");
  EXPECT_EQ(console.err(), "");
}

TEST_F(ExecutorWithBrowsers, ResultTexts) {
  // The tasks below carry no URL, so the page has to be open first. It is opened in the headless
  // browser because a task without a target goes there.
  ASSERT_TRUE(hdc_->Navigate(ctx_, pageURL()).has_value());
  BrowserExecutor exec(nullptr, dc_.get(), hdc_.get(), 1ms);
  struct Case {
    const char* name;
    std::string task;
    std::string want;
  };
  // The order matters for "type" and "evaluate": the first puts "hi" into #in and the second reads
  // it from there. Nothing clicks #b, so #out still says "idle" when extract joins the two
  // paragraphs with a line break.
  const Case cases[] = {
      {"scroll without params", R"({"action":"scroll"})", "scrolled down"},
      {"scroll with undecodable params", R"({"action":"scroll","params":"up"})", "scrolled down"},
      {"scroll up", R"({"action":"scroll","params":{"direction":"up"}})", "scrolled up"},
      {"wait_for without timeout",
       R"({"action":"wait_for","params":{"selector":"#b","timeout":0}})", "visible #b"},
      {"type", R"({"action":"type","params":{"selector":"#in","text":"hi"}})", "typed into #in"},
      {"extract joins lines", R"({"action":"extract","params":{"selector":"p"}})", "idle\nsecond"},
      {"evaluate", R"({"action":"evaluate","params":{"js":"document.querySelector('#in').value"}})",
       "hi"},
      {"get_tabs members in order", R"({"action":"get_tabs","target":"hdc"})",
       R"("title":"T","type":"page","url":")" + pageURL() + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exec.execute(ctx_, task(c.task));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The tab's id differs from run to run, so get_tabs is checked in two parts: the start up to
    // the id, and the members that follow it in their fixed order.
    if (core::startsWith(c.want, "\"title\"")) {
      EXPECT_TRUE(core::startsWith(*got, R"([{"id":")")) << *got;
      EXPECT_TRUE(core::contains(*got, c.want)) << *got;
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ExecutorWithBrowsers, BrowserErrorsAreReportedUnchanged) {
  BrowserExecutor exec(nullptr, dc_.get(), hdc_.get(), 1ms);
  // The raw string needs its own delimiter because the script contains )" itself, which would end
  // a plain one early.
  auto got = exec.execute(
      ctx_, task(R"json({"action":"evaluate","params":{"js":"throw new Error('x')"}})json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Uncaught Error: x");
}

TEST_F(ExecutorWithBrowsers, ScreenshotAsBase64OrFile) {
  // The file lies inside files_, the directory both browsers were given as files_dir; a path
  // elsewhere is refused.
  const std::string path = core::joinPath(files_.path(), "page.jpg");
  const std::string url = pageURL();
  BrowserExecutor exec(nullptr, dc_.get(), hdc_.get(), 1ms);

  auto encoded =
      exec.execute(ctx_, task(R"({"action":"screenshot","url":")" + url + R"(","params":{}})"));
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  // Decoded before it is checked, so the test covers the encoding as well as the picture. FF D8 FF
  // are the bytes a JPEG starts with.
  auto bytes = core::base64Decode(*encoded);
  ASSERT_TRUE(bytes.has_value()) << "standard Base64 with padding";
  EXPECT_TRUE(core::startsWith(*bytes, "\xFF\xD8\xFF")) << "a JPEG";

  auto written = exec.execute(ctx_, task(R"({"action":"screenshot","url":")" + url +
                                         R"(","params":{"path":")" + path + R"("}})"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // With a path parameter the result is that path and no longer the picture, which is read back
  // from disk below.
  EXPECT_EQ(*written, path);
  EXPECT_TRUE(core::startsWith(core::readFile(path).value_or(""), "\xFF\xD8\xFF"));
}

TEST_F(ExecutorWithBrowsers, CookieSyncCopiesTheVisibleBrowsersCookies) {
  const std::string url = pageURL();
  ASSERT_TRUE(dc_->Navigate(ctx_, url).has_value());
  // One cookie has a max-age and the other lasts for the session, so the sync must carry both
  // kinds. The blank in "two words" checks that the value arrives unaltered.
  ASSERT_TRUE(dc_->Evaluate(ctx_,
                            "document.cookie = 'kept=1; max-age=3600'; "
                            "document.cookie = 'session=two words'")
                  .has_value());
  BrowserExecutor exec(nullptr, dc_.get(), hdc_.get(), 1ms);
  auto synced = exec.execute(ctx_, task(R"({"action":"cookie-sync","target":"dc"})"));
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_EQ(*synced, "synced 2 cookies from DC to HDC");

  ASSERT_TRUE(hdc_->Navigate(ctx_, url).has_value());
  // Sorted before joining, so the comparison does not depend on the order in which the browser
  // lists the cookies.
  auto cookies = hdc_->Evaluate(ctx_, "document.cookie.split('; ').sort().join('|')");
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(*cookies, "kept=1|session=two words");
}

TEST_F(ExecutorWithBrowsers, WaitForTimeoutsFromTheServer) {
  const std::string later = core::replaceAll(pageURL(), "/page", "/later");
  BrowserExecutor exec(nullptr, nullptr, hdc_.get(), 1ms);
  // Each wait outlasts the 300 ms the element takes: a limit that overflowed to a negative
  // duration would end at once.
  for (const char* timeout : {"1e300", "-1e300", "-5", "0", "5"}) {
    SCOPED_TRACE(timeout);
    // Loading the page again removes #later, so each timeout has to wait for it anew. Without
    // this, every pass after the first would find the element already there.
    ASSERT_TRUE(hdc_->Navigate(ctx_, later).has_value());
    auto got = exec.execute(ctx_, task(R"({"action":"wait_for","params":{"selector":"#later",)"
                                       R"("timeout":)" +
                                       std::string(timeout) + "}}"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "visible #later");
  }
}

// The secret lies in a second temporary directory, outside files_, and the browsers were connected
// without asking for file URLs. Each case tries one route to that directory, in or out, and must
// fail with an error that names the URL or path concerned.
TEST_F(ExecutorWithBrowsers, TasksDoNotReachLocalFiles) {
  testing::TempDir outside;
  const std::string secret = outside.file("secret.txt", "local secret");
  BrowserExecutor exec(nullptr, nullptr, hdc_.get(), 1ms);
  // The page must be /later because it holds the file input #up that the upload case types into.
  ASSERT_TRUE(hdc_->Navigate(ctx_, core::replaceAll(pageURL(), "/page", "/later")).has_value());
  struct Case {
    const char* name;
    std::string task;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"navigate to a file", R"({"action":"navigate","url":"file://)" + secret + R"("})",
       "navigation to \"file://" + secret + "\" refused: "},
      {"screenshot of a file", R"({"action":"screenshot","url":"file://)" + secret + R"("})",
       "navigation to \"file://" + secret + "\" refused: "},
      {"screenshot written outside",
       R"({"action":"screenshot","url":")" + pageURL() + R"(","params":{"path":")" +
           outside.path() + R"(/shot.jpg"}})",
       "screenshot path \"" + outside.path() + "/shot.jpg\": "},
      {"upload from outside",
       R"({"action":"type","params":{"selector":"#up","text":")" + secret + R"("}})",
       "upload \"" + secret + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exec.execute(ctx_, task(c.task));
    ASSERT_FALSE(got.has_value()) << *got;
    // Only the start is compared; the reason after it comes from lower layers.
    EXPECT_TRUE(core::startsWith(got.error().message(), c.error_prefix)) << got.error().message();
  }
  // An error alone would not prove that nothing happened, so the page is searched for the file's
  // text and the disk for the screenshot.
  auto text = exec.execute(ctx_, task(R"({"action":"extract","params":{"selector":"body"}})"));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_FALSE(core::contains(*text, "local secret")) << *text;
  EXPECT_FALSE(core::pathExists(outside.path() + "/shot.jpg"));
}

}  // namespace
}  // namespace vexa::browser
