/*
 * Checks the record format, the console functions, logLine and the parsing of format names.
 * Format, sink and registered secrets are shared by the whole process, so the tests restore the
 * format and the sink when they are done with them.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/redact.h"
#include "tests/support/console_capture.h"

namespace vexa::core {
namespace {

using nlohmann::json;

TEST(FormatLogRecords, OneObjectPerNonBlankLine) {
  // The milliseconds end in 042, so the expected stamps also show that the leading zero is kept.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797587357042));
  struct Case {
    const char* name;
    std::string text;
    std::int64_t task;
    std::string want;
  };
  const Case cases[] = {
      {"one line with a task", "LocalCluster: polling\n", 7,
       R"({"time":"2026-12-18T09:49:17.042Z","level":"info","task":7,"msg":"LocalCluster: polling"})"
       "\n"},
      {"no task, no member", "x", 0,
       R"({"time":"2026-12-18T09:49:17.042Z","level":"info","msg":"x"})"
       "\n"},
      {"blank lines dropped, CR trimmed, quotes escaped", "\nsay \"hi\"\r\n\n", 0,
       R"({"time":"2026-12-18T09:49:17.042Z","level":"info","msg":"say \"hi\""})"
       "\n"},
      {"only blank", "\n \n", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogRecords(c.text, "info", c.task, at), c.want);
  }
}

// Puts the text format back however a test ends.
struct FormatGuard {
  // A failed ASSERT returns from the test early, and the destructor still runs then. Without it,
  // later tests in the process would print JSON.
  ~FormatGuard() { setLogFormat(LogFormat::Text); }
};

// Each line of text parsed as a JSON object.
std::vector<json> records(const std::string& text) {
  std::vector<json> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    // With exceptions turned off, a malformed line gives a discarded value, which the caller's
    // is_object() check catches.
    out.push_back(json::parse(text.substr(start, nl - start), nullptr, false));
    start = nl + 1;
  }
  // start reaches the end only if the last line had its line feed; empty text passes with 0.
  EXPECT_EQ(start, text.size()) << "unterminated line in " << text;
  return out;
}

TEST(Console, JsonFormatGivesRecordsWithLevelAndTaskAndMasksSecrets) {
  registerSecret("console-test-secret-42");
  FormatGuard guard;
  {
    // This capture ends with the block, before the next one begins.
    testing::ConsoleCapture text;
    printOut("plain console-test-secret-42\n");
    EXPECT_EQ(text.out(), "plain xxxxx\n");
  }
  testing::ConsoleCapture capture;
  setLogFormat(LogFormat::Json);
  {
    // The scope covers only the printOut call, so the printErr lines below carry no task.
    ScopedLogTask task(12);
    printOut("Worker local-1-12: started\n\nsecond\n");
  }
  printErr("LocalCluster: WARNING — no Gitea token\n");
  printErr("LocalCluster: dequeue error: console-test-secret-42\n");
  struct Want {
    const char* level;
    std::int64_t task;
    const char* msg;
  };
  const std::vector<Want> out = {{"info", 12, "Worker local-1-12: started"},
                                 {"info", 12, "second"}};
  // Both lines come from the same printErr call form, yet one is expected as warn and the other as
  // error, so the level has to follow from the message.
  const std::vector<Want> err = {{"warn", 0, "LocalCluster: WARNING — no Gitea token"},
                                 {"error", 0, "LocalCluster: dequeue error: xxxxx"}};
  for (const auto& [text, wants] : {std::pair{capture.out(), out}, std::pair{capture.err(), err}}) {
    auto got = records(text);
    // Stops the test on a differing count, since the loop indexes wants by the size of got.
    ASSERT_EQ(got.size(), wants.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(wants[i].msg);
      ASSERT_TRUE(got[i].is_object());
      EXPECT_EQ(got[i].value("level", ""), wants[i].level);
      // A missing task member reads as 0, which is how the table writes "no task".
      EXPECT_EQ(got[i].value("task", std::int64_t{0}), wants[i].task);
      EXPECT_EQ(got[i].value("msg", ""), wants[i].msg);
      EXPECT_TRUE(got[i].contains("time"));
    }
  }
}

TEST(LogLine, JsonFormatAndMasking) {
  registerSecret("log-test-secret-77");
  std::vector<std::string> lines;
  // The sink gets a view, so emplace_back makes a copy. It also refers to the local vector, so it
  // must be replaced before the test returns.
  auto old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logLine("token log-test-secret-77");
  {
    FormatGuard guard;
    setLogFormat(LogFormat::Json);
    logLine("hello");
  }
  setLogSink(std::move(old));
  ASSERT_EQ(lines.size(), 2u);
  // Only the end is compared, because the stamp in front changes with the clock.
  EXPECT_TRUE(lines[0].ends_with(" token xxxxx\n")) << lines[0];
  json record = json::parse(lines[1], nullptr, false);
  EXPECT_EQ(record.value("msg", ""), "hello");
  EXPECT_EQ(record.value("level", ""), "info");
}

TEST(ParseLogFormat, Names) {
  EXPECT_EQ(parseLogFormat("json"), LogFormat::Json);
  EXPECT_EQ(parseLogFormat(" TEXT "), LogFormat::Text);
  EXPECT_EQ(parseLogFormat("yaml"), std::nullopt);
}

}  // namespace
}  // namespace vexa::core
