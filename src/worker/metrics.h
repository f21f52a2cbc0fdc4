// The worker's metrics and health, for a supervisor or a Prometheus scraper: counters the loop
// and its tasks move, rendered in the Prometheus text format, and a health verdict (the loop runs
// and the server answered recently). MetricsServer serves both on a loopback address the user
// names (`--metrics-addr 127.0.0.1:9464`): GET /metrics and GET /healthz.
//   WorkerMetrics metrics;                     // handed to the cluster in LocalClusterOptions
//   auto server = MetricsServer::Start("127.0.0.1:0", metrics);
//   metrics.taskStarted("ollama", "code");   ...   metrics.render();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vexa::worker {

// Labelled counters and histograms with the text writer; a small stand-in for a client
// library. Thread-safe.
class MetricsRegistry {
 public:
  // Declares a family; samples come with as many label values as it has label names.
  void counter(std::string name, std::string help, std::vector<std::string> labels);
  void gauge(std::string name, std::string help, std::vector<std::string> labels);
  void histogram(std::string name, std::string help, std::vector<std::string> labels,
                 std::vector<double> bounds);

  void add(std::string_view name, const std::vector<std::string>& values, double delta = 1);
  void set(std::string_view name, const std::vector<std::string>& values, double value);
  void observe(std::string_view name, const std::vector<std::string>& values, double value);

  // The families in declaration order, each with its HELP and TYPE lines, samples in label
  // order, histograms with cumulative `_bucket{le=...}` lines ending in "+Inf", `_sum`, `_count`.
  [[nodiscard]] std::string render() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    double value = 0;                   // counter, gauge; histogram: sum
    std::vector<std::uint64_t> counts;  // histogram: per bucket, not cumulative; last is +Inf
  };
  struct Family {
    std::string name, help;
    Type type;
    std::vector<std::string> labels;
    std::vector<double> bounds;
    std::map<std::vector<std::string>, Series> series;
  };
  Family* find(std::string_view name);  // mu_ held

  mutable std::mutex mu_;
  std::vector<Family> families_;  // guarded by mu_
};

struct WorkerHealth {
  bool ok = false;
  std::string reason;  // why not, or "ok"
};

// The worker's own metrics (names start with "vexa_").
class WorkerMetrics {
 public:
  // A server contact older than staleAfter makes the worker unhealthy.
  explicit WorkerMetrics(core::Clock& clock = core::realClock(),
                         core::Duration staleAfter = std::chrono::minutes(3));

  void taskStarted(std::string_view engine, std::string_view stage);
  // outcome: "done", "failed" or "cancelled".
  void taskEnded(std::string_view engine, std::string_view stage, std::string_view outcome,
                 core::Duration took);
  // A kernel call of a task on stage ("code", "plan", "review"), counted under its kernel's
  // kind ("coder", "planner", "reviewer").
  void kernelCall(std::string_view stage, std::string_view method, core::Duration took);
  void engineError(std::string_view engine, std::string_view kind);
  void eventStreamReconnect();
  void serverRequestFailed(std::string_view endpoint);
  void serverContact();
  void setLoopRunning(bool running);
  void setMaxWorkers(std::int32_t n);

  [[nodiscard]] std::string render() const { return registry_.render(); }
  [[nodiscard]] WorkerHealth health() const;

 private:
  core::Clock& clock_;
  const core::Duration staleAfter_;
  MetricsRegistry registry_;
  mutable std::mutex mu_;
  bool loopRunning_ = false;                                  // guarded by mu_
  std::optional<core::SteadyClock::time_point> lastContact_;  // guarded by mu_
};

// host and port of "HOST:PORT" ("[::1]:PORT" for IPv6). The host must be given: an address
// without one is refused rather than read as every interface.
struct MetricsAddress {
  std::string host;
  int port = 0;
};
[[nodiscard]] core::Result<MetricsAddress> parseMetricsAddr(std::string_view addr);

// Serves GET /metrics (text format 0.0.4) and GET /healthz (200 or 503 with
// {"status":...,"reason":...}) on its own thread until destroyed.
class MetricsServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<MetricsServer>> Start(std::string_view addr,
                                                                          WorkerMetrics& metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  [[nodiscard]] int port() const;

  struct State;

 private:
  explicit MetricsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vexa::worker
