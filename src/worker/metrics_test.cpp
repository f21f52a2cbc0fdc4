/*
 * Checks the metrics registry, the worker's health verdict, the address parser and the HTTP server
 * through their public calls. Rendered text goes back through parsePrometheusText, which gives
 * samples keyed by name and labels, so the tests compare numbers more than raw text. One test
 * feeds that parser broken input, since the others rest on its strictness. Health runs on a
 * FakeClock advanced by hand, and the server test makes real requests over loopback.
 */
#include "worker/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "tests/support/prometheus_text.h"

namespace vexa::worker {
namespace {

using namespace std::chrono_literals;
using testing::parsePrometheusText;

TEST(MetricsRegistry, RendersWhatAStrictReaderAccepts) {
  MetricsRegistry r;
  r.counter("t_calls_total", "Calls,\nby \\ kind.", {"kind", "method"});
  r.gauge("t_running", "Running.", {});
  // The bounds are declared out of order on purpose: the samples wanted below need them counted as
  // 0.1, 0.5, 1.
  r.histogram("t_seconds", "Latency.", {"method"}, {1, 0.1, 0.5});
  r.add("t_calls_total", {"coder", "read \"file\"\\\n"});
  // The same label values again must add to the series, 1 + 2 = 3, and not start a second one.
  r.add("t_calls_total", {"coder", "read \"file\"\\\n"}, 2);
  r.add("t_calls_total", {"memory", "search"});
  r.set("t_running", {}, 3);
  // A value equal to a bound belongs to its bucket: 0.05 and 0.1 give le="0.1" a count of 2, 0.5
  // stays at 2, 0.7 lifts le="1" to 3, and 2.0 shows up only in +Inf, making 4.
  for (double v : {0.05, 0.1, 0.7, 2.0}) r.observe("t_seconds", {"edit"}, v);

  const std::string text = r.render();
  auto samples = parsePrometheusText(text);
  ASSERT_TRUE(samples) << samples.error().message() << "\n" << text;
  const std::map<std::string, double> want = {
      {R"(t_calls_total{kind="coder",method="read \"file\"\\\n"})", 3},
      {R"(t_calls_total{kind="memory",method="search"})", 1},
      {"t_running", 3},
      {R"(t_seconds_bucket{method="edit",le="0.1"})", 2},
      {R"(t_seconds_bucket{method="edit",le="0.5"})", 2},
      {R"(t_seconds_bucket{method="edit",le="1"})", 3},
      {R"(t_seconds_bucket{method="edit",le="+Inf"})", 4},
      {R"(t_seconds_sum{method="edit"})", 2.85},
      {R"(t_seconds_count{method="edit"})", 4},
  };
  // Comparing whole maps also fails on an extra or missing sample.
  EXPECT_EQ(*samples, want) << text;
  // The samples carry no HELP or TYPE lines, so their escaping and order are checked on the raw
  // text.
  EXPECT_NE(
      text.find("# HELP t_calls_total Calls,\\nby \\\\ kind.\n# TYPE t_calls_total counter\n"),
      std::string::npos)
      << text;
}

TEST(ParsePrometheusText, RefusesWhatBreaksTheFormat) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"no final line feed", "a 1"},
      {"bad escape", "a{x=\"\\t\"} 1\n"},
      {"unquoted label", "a{x=1} 1\n"},
      {"bad value", "a 1x\n"},
      {"TYPE after sample", "a 1\n# TYPE a counter\n"},
      {"family split", "# TYPE a counter\na 1\n# TYPE b gauge\nb 1\na{x=\"1\"} 2\n"},
      {"series twice", "a 1\na 2\n"},
      {"unknown type", "# TYPE a meter\n"},
      {"histogram sample without suffix", "# TYPE h histogram\nh 1\n"},
      {"buckets not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n"},
      {"count is not +Inf", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"no sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePrometheusText(c.text));
  }
  // The counterpart to the refusals: a plain comment, an exponent and a trailing timestamp are all
  // valid, so strictness must not reject them.
  EXPECT_TRUE(parsePrometheusText("# a comment\n# HELP a x\n# TYPE a gauge\na -1.5e3 1700\n"));
}

TEST(WorkerMetrics, HealthFollowsTheLoopAndTheLastServerContact) {
  core::FakeClock clock;
  WorkerMetrics m(clock, 3min);
  EXPECT_EQ(m.health().reason, "the worker loop is not running");
  m.setLoopRunning(true);
  EXPECT_EQ(m.health().reason, "no answer from the server yet");
  m.serverContact();
  EXPECT_TRUE(m.health().ok);
  // Four minutes is past the 3min limit given above, so the contact has gone stale.
  clock.Advance(4min);
  EXPECT_FALSE(m.health().ok);
  EXPECT_EQ(m.health().reason, "last answer from the server 4m0s ago");
  // A fresh contact leaves the stopped loop as the one possible cause of the verdict.
  m.serverContact();
  m.setLoopRunning(false);
  EXPECT_FALSE(m.health().ok);
}

TEST(ParseMetricsAddr, NeedsAHostAndAPort) {
  struct Case {
    const char* name;
    const char* addr;
    bool ok;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1:9464", true},  {"port 0", "127.0.0.1:0", true},
      {"ipv6", "[::1]:9464", true},          {"explicit any", "0.0.0.0:9464", true},
      {"no host", ":9464", false},           {"no port", "127.0.0.1", false},
      {"bad port", "127.0.0.1:http", false}, {"port too big", "h:70000", false}};
  // Port 0 passes because the server test binds with it, while 70000 is above the highest TCP
  // port, 65535.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMetricsAddr(c.addr).has_value(), c.ok);
  }
}

TEST(MetricsServer, ServesMetricsAndHealth) {
  core::FakeClock clock;
  WorkerMetrics metrics(clock);
  // Port 0 lets the system pick a free port, read back through port(). The server is declared
  // after metrics, so it is destroyed first and its thread cannot outlive what it reads.
  auto server = MetricsServer::Start("127.0.0.1:0", metrics);
  ASSERT_TRUE(server) << server.error().message();
  httplib::Client cli("127.0.0.1", (*server)->port());
  metrics.taskStarted("ollama", "code");
  // 30ms is 0.03 s, between the bounds 0.025 and 0.05: the first bucket must stay 0 and the second
  // become 1. The stage "code" comes out as the kernel "coder".
  metrics.kernelCall("code", "read_file", 30ms);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto samples = parsePrometheusText(res->body);
  ASSERT_TRUE(samples) << samples.error().message();
  EXPECT_EQ(samples->at(R"(vexa_tasks_started_total{engine="ollama",stage="code"})"), 1);
  EXPECT_EQ(samples->at("vexa_tasks_running"), 1);
  EXPECT_EQ(samples->at(R"(vexa_kernel_tool_calls_total{kernel="coder",method="read_file"})"), 1);
  EXPECT_EQ(
      samples->at(
          R"(vexa_kernel_tool_call_duration_seconds_bucket{kernel="coder",method="read_file",le="0.025"})"),
      0);
  EXPECT_EQ(
      samples->at(
          R"(vexa_kernel_tool_call_duration_seconds_bucket{kernel="coder",method="read_file",le="0.05"})"),
      1);

  res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(nlohmann::json::parse(res->body).value("reason", ""), "the worker loop is not running");
  // Both calls are needed for a 200: a running loop without a server contact is still unhealthy.
  metrics.setLoopRunning(true);
  metrics.serverContact();
  res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"ok\",\"reason\":\"ok\"}\n");
}

}  // namespace
}  // namespace vexa::worker
