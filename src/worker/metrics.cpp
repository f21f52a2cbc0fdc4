/*
 * Collects the worker's counts, levels and timings in memory and serves them over HTTP in the
 * Prometheus text format, next to a health check. WorkerMetrics registers its metric families once
 * in its constructor; after that its event methods only update series by family name, and a
 * request to /metrics turns the registry's state into text. Health is kept apart from the
 * registry, as a running flag and the time of the last server contact under a mutex of
 * WorkerMetrics' own. MetricsServer answers from its own threads and holds the WorkerMetrics by
 * reference, so that object must outlive the server.
 */
#include "worker/metrics.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/build_info.h"
#include "core/json.h"
#include "core/sync.h"
#include "core/text.h"

namespace vexa::worker {

using namespace std::chrono_literals;

namespace {

// Label values escape backslash, double quote and line feed; HELP text backslash and line feed.
std::string escapeLabel(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  // Each input character is handled once, so a backslash added here is not escaped again.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Whole values are printed without a fraction and others in fmt's shortest form that reads back as
// the same double: 3.0 gives "3", 0.25 gives "0.25".
std::string number(double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  return fmt::format("{}", v);
}

// Pairs names and values by position and stops at the shorter list. extraValue is written
// unescaped, so it must hold nothing that needs escaping; render passes a number or +Inf. With no
// pairs at all the result is empty rather than "{}".
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    parts.push_back(names[i] + "=\"" + escapeLabel(values[i], true) + "\"");
  }
  if (!extraName.empty()) parts.push_back(fmt::format("{}=\"{}\"", extraName, extraValue));
  if (parts.empty()) return "";
  return "{" + core::join(parts, ",") + "}";
}

double seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// Upper bucket bounds in seconds. The bucket for anything above the last one is not listed, since
// observe adds it.
const std::vector<double> kTaskSeconds = {1, 5, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600};
const std::vector<double> kCallSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

void MetricsRegistry::counter(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  families_.push_back({std::move(name), std::move(help), Type::Counter, std::move(labels), {}, {}});
}

void MetricsRegistry::gauge(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  families_.push_back({std::move(name), std::move(help), Type::Gauge, std::move(labels), {}, {}});
}

void MetricsRegistry::histogram(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> bounds) {
  // observe finds the bucket by binary search and render adds the buckets up in order, so both
  // need ascending bounds.
  std::sort(bounds.begin(), bounds.end());
  std::lock_guard lock(mu_);
  families_.push_back({std::move(name),
                       std::move(help),
                       Type::Histogram,
                       std::move(labels),
                       std::move(bounds),
                       {}});
}

// Takes no lock itself: the caller must hold mu_, and keep it for as long as it uses the returned
// pointer, because a later registration may move the families. If a name is registered twice, the
// first one is found.
MetricsRegistry::Family* MetricsRegistry::find(std::string_view name) {
  for (auto& f : families_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An unknown name or a histogram is ignored without an error. The values must come in the order of
// the family's label names, since the whole list is the key of the series; a key not seen before
// starts a new series at zero.
void MetricsRegistry::add(std::string_view name, const std::vector<std::string>& values,
                          double delta) {
  std::lock_guard lock(mu_);
  if (Family* f = find(name); f != nullptr && f->type != Type::Histogram) {
    f->series[values].value += delta;
  }
}

void MetricsRegistry::set(std::string_view name, const std::vector<std::string>& values,
                          double value) {
  std::lock_guard lock(mu_);
  if (Family* f = find(name); f != nullptr && f->type == Type::Gauge)
    f->series[values].value = value;
}

void MetricsRegistry::observe(std::string_view name, const std::vector<std::string>& values,
                              double value) {
  std::lock_guard lock(mu_);
  Family* f = find(name);
  if (f == nullptr || f->type != Type::Histogram) return;
  Series& s = f->series[values];
  // A new series has no buckets yet, so its first observation sizes them: one per bound and one
  // more for values above the last bound. Later calls leave the size as it is.
  s.counts.resize(f->bounds.size() + 1);
  // The first bound not below the value is chosen, so bounds are inclusive. With kTaskSeconds, 5
  // falls in bucket 1 (le 5), 7 in bucket 2 (le 15), and 4000 in bucket 11, the extra one.
  auto bucket = std::lower_bound(f->bounds.begin(), f->bounds.end(), value) - f->bounds.begin();
  ++s.counts[static_cast<std::size_t>(bucket)];
  // For a histogram, value holds the sum of the observations; their count is not stored, as render
  // gets it from the buckets.
  s.value += value;
}

std::string MetricsRegistry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    // Indexed by the numeric value of Type, so the order here must match the order of its
    // enumerators.
    static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escapeLabel(f.help, false), f.name,
                       kTypes[static_cast<int>(f.type)]);
    for (const auto& [values, s] : f.series) {
      if (f.type != Type::Histogram) {
        out += fmt::format("{}{} {}\n", f.name, labelText(f.labels, values), number(s.value));
        continue;
      }
      // Stored buckets count only their own range, while the format wants each to include all the
      // smaller ones. Stored counts 2, 0, 3 are written as 2, 2, 5, and the final total is also
      // the _count line.
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < s.counts.size(); ++i) {
        total += s.counts[i];
        std::string le = i < f.bounds.size() ? number(f.bounds[i]) : "+Inf";
        out +=
            fmt::format("{}_bucket{} {}\n", f.name, labelText(f.labels, values, "le", le), total);
      }
      out += fmt::format("{}_sum{} {}\n", f.name, labelText(f.labels, values), number(s.value));
      out += fmt::format("{}_count{} {}\n", f.name, labelText(f.labels, values), total);
    }
  }
  return out;
}

WorkerMetrics::WorkerMetrics(core::Clock& clock, core::Duration staleAfter)
    : clock_(clock), staleAfter_(staleAfter) {
  auto& r = registry_;
  r.gauge("vexa_build_info", "The running vexa's version and commit.", {"version", "commit"});
  // The information is in the labels; the value is a constant 1.
  r.set("vexa_build_info", {core::Version, core::CommitHash}, 1);
  r.counter("vexa_tasks_started_total", "Tasks taken and started.", {"engine", "stage"});
  r.counter("vexa_tasks_ended_total", "Tasks ended, by outcome.", {"engine", "stage", "outcome"});
  r.histogram("vexa_task_duration_seconds", "Time from a task's start to its report.",
              {"engine", "stage"}, kTaskSeconds);
  r.counter("vexa_kernel_tool_calls_total", "Kernel tool calls.", {"kernel", "method"});
  r.histogram("vexa_kernel_tool_call_duration_seconds", "Kernel tool call latency.",
              {"kernel", "method"}, kCallSeconds);
  r.counter("vexa_engine_errors_total", "Engine runs that ended in an error.", {"engine", "kind"});
  r.counter("vexa_event_stream_reconnects_total", "Event stream connections that ended.", {});
  r.counter("vexa_server_request_failures_total", "Failed requests to the server.", {"endpoint"});
  r.gauge("vexa_tasks_running", "Tasks running now.", {});
  r.set("vexa_tasks_running", {}, 0);
  r.gauge("vexa_max_workers", "The limit of concurrent tasks.", {});
  // Adding zero creates the series, so it is shown as 0 before the first reconnect. Families with
  // labels show no series until their first event.
  r.add("vexa_event_stream_reconnects_total", {}, 0);
}

// Must be paired with one taskEnded call, which takes the running gauge down again. Each registry
// call locks separately, so a scrape may fall between the two updates.
void WorkerMetrics::taskStarted(std::string_view engine, std::string_view stage) {
  registry_.add("vexa_tasks_started_total", {std::string(engine), std::string(stage)});
  registry_.add("vexa_tasks_running", {}, 1);
}

void WorkerMetrics::taskEnded(std::string_view engine, std::string_view stage,
                              std::string_view outcome, core::Duration took) {
  registry_.add("vexa_tasks_ended_total",
                {std::string(engine), std::string(stage), std::string(outcome)});
  registry_.observe("vexa_task_duration_seconds", {std::string(engine), std::string(stage)},
                    seconds(took));
  registry_.add("vexa_tasks_running", {}, -1);
}

void WorkerMetrics::kernelCall(std::string_view stage, std::string_view method,
                               core::Duration took) {
  // Three stages are renamed for the kernel label, for example "plan" to "planner"; any other
  // stage is used unchanged.
  std::string kind(stage);
  if (stage == "code") kind = "coder";
  if (stage == "plan") kind = "planner";
  if (stage == "review") kind = "reviewer";
  std::vector<std::string> labels{std::move(kind), std::string(method)};
  registry_.add("vexa_kernel_tool_calls_total", labels);
  registry_.observe("vexa_kernel_tool_call_duration_seconds", labels, seconds(took));
}

void WorkerMetrics::engineError(std::string_view engine, std::string_view kind) {
  registry_.add("vexa_engine_errors_total", {std::string(engine), std::string(kind)});
}

void WorkerMetrics::eventStreamReconnect() {
  registry_.add("vexa_event_stream_reconnects_total", {});
}

void WorkerMetrics::serverRequestFailed(std::string_view endpoint) {
  registry_.add("vexa_server_request_failures_total", {std::string(endpoint)});
}

void WorkerMetrics::serverContact() {
  std::lock_guard lock(mu_);
  lastContact_ = clock_.Now();
}

void WorkerMetrics::setLoopRunning(bool running) {
  std::lock_guard lock(mu_);
  loopRunning_ = running;
}

void WorkerMetrics::setMaxWorkers(std::int32_t n) { registry_.set("vexa_max_workers", {}, n); }

// The checks go from the most basic cause to the least, and the first that fails gives the reason.
// A contact exactly staleAfter_ old still counts as healthy.
WorkerHealth WorkerMetrics::health() const {
  std::lock_guard lock(mu_);
  if (!loopRunning_) return {false, "the worker loop is not running"};
  if (!lastContact_) return {false, "no answer from the server yet"};
  auto age = clock_.Now() - *lastContact_;
  if (age > staleAfter_) {
    return {false, "last answer from the server " +
                       core::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(age)) +
                       " ago"};
  }
  return {true, "ok"};
}

core::Result<MetricsAddress> parseMetricsAddr(std::string_view addr) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9090"
  // gives host "::1", once the brackets are removed, and port 9090.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return core::fail("metrics address " + core::quote(addr) + " is not HOST:PORT");
  }
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return core::fail("metrics address " + core::quote(addr) +
                      " names no host; give one, for example 127.0.0.1" +
                      std::string(addr.substr(colon)));
  }
  std::string_view port_text = addr.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early, an empty port fails to parse, and "70000"
  // is out of range. Port 0 passes, and Start takes it as a request for any free port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return core::fail("metrics address " + core::quote(addr) + " has no valid port");
  }
  return MetricsAddress{std::move(host), port};
}

// Lives on the heap so that its address stays the same while the listener thread uses it, even
// when the owning pointer is moved.
struct MetricsServer::State {
  httplib::Server server;
  int port = 0;
  std::jthread thread;
  core::Notification ended;
};

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view addr,
                                                                  WorkerMetrics& metrics) {
  auto parsed = parseMetricsAddr(addr);
  if (!parsed) return core::fail(parsed.error());
  auto st = std::make_unique<State>();
  // Two threads are enough for short, rare requests; httplib takes ownership of the pool.
  st->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  st->server.set_payload_max_length(1024);
  st->server.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& w) {
    w.set_content(metrics.render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  st->server.Get("/healthz", [&metrics](const httplib::Request&, httplib::Response& w) {
    WorkerHealth h = metrics.health();
    // The status code carries the verdict too, so a probe need not read the body.
    w.status = h.ok ? 200 : 503;
    core::OJson body{{"status", h.ok ? "ok" : "unhealthy"}, {"reason", h.reason}};
    w.set_content(core::encode(body) + "\n", "application/json");
  });
  // Binding happens here, before the thread starts, so a port that can't be bound is reported to
  // the caller and port() is known once Start returns.
  st->port = parsed->port == 0
                 ? st->server.bind_to_any_port(parsed->host)
                 : (st->server.bind_to_port(parsed->host, parsed->port) ? parsed->port : -1);
  if (st->port <= 0) {
    return core::fail(core::errnoError("listen tcp " + std::string(addr), errno));
  }
  State* s = st.get();
  st->thread = std::jthread([s] {
    // Blocks until the server is stopped or fails; the notification then lets the destructor stop
    // waiting in either case.
    s->server.listen_after_bind();
    s->ended.Notify();
  });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(st)));
}

MetricsServer::~MetricsServer() {
  // stop() does nothing before the accept loop has begun: wait for it, or for its end.
  while (!state_->server.is_running() && !state_->ended.HasBeenNotified()) {
    std::this_thread::sleep_for(1ms);
  }
  state_->server.stop();
  // Joined by hand because ended is declared after thread and so would be destroyed before the
  // jthread joined itself, while the thread may still have to notify it.
  state_->thread.join();
}

int MetricsServer::port() const { return state_->port; }

}  // namespace vexa::worker
