#include "cli/operator_commands.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "api/client.h"
#include "api/client_errors.h"
#include "api/records/records.h"
#include "cli/doctor.h"
#include "cli/json_output.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/signals.h"
#include "core/text.h"
#include "core/url.h"
#include "setup/autostart.h"
#include "worker/outbox.h"
#include "worker/role_runtime.h"

namespace vexa::cli {

namespace {

using std::chrono::system_clock;

// What `vexa help NAME` and `vexa NAME --help` print besides the flags.
struct CommandDoc {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
  std::string_view arguments;  // lines "  name  meaning\n", or empty
  std::string_view examples;   // lines "  vexa ...\n"
};

constexpr CommandDoc kCommandDocs[] = {
    {"status", "vexa status [flags]",
     "Shows the server connection, the queue and its workers, start-on-login, the detected\n"
     "engines and the role runtime.",
     "", "  vexa status\n  vexa status --server http://127.0.0.1:9000\n"},
    {"review", "vexa review [flags]",
     "Lists the pending manual-handling items: task, project, urgency, age and reason.", "",
     "  vexa review\n"},
    {"logs", "vexa logs [flags]", "Shows the most recent activity log entries.", "",
     "  vexa logs\n  vexa logs --limit 50\n"},
    {"queue", "vexa queue [flags]", "Lists the queued and running tasks with status and priority.",
     "", "  vexa queue\n"},
    {"run", "vexa run [flags] \"title\"",
     "Creates a task and, unless --wait=false, waits for it to end and prints its status and\n"
     "result.",
     "  title                the task's title; write -- before a title that starts with a dash\n",
     "  vexa run \"Add a greeting\"\n"
     "  vexa run \"Fix the login page\" --priority 5 --wait=false\n"
     "  vexa run \"Add hello.txt\" --description \"Write hello\" --scope new:hello.txt\n"},
    {"cancel", "vexa cancel [flags] <task-id>", "Cancels a queued or running task.",
     "  task-id              the number \"vexa run\" printed (\"Task N created.\")\n",
     "  vexa cancel 12\n  vexa cancel 12 --server https://vt.example.org\n"},
};

std::string commandHelp(const core::FlagSet& fs) {
  for (const auto& doc : kCommandDocs) {
    if (doc.name != fs.name()) continue;
    std::string out =
        "Usage: " + std::string(doc.synopsis) + "\n\n" + std::string(doc.summary) + "\n\n";
    if (!doc.arguments.empty()) out += "Arguments:\n" + std::string(doc.arguments) + "\n";
    out += "Flags:\n" + fs.FlagsHelp() + "\nExamples:\n" + std::string(doc.examples);
    return out;
  }
  return fs.FlagsHelp();
}

// The flags every operator command has; flags may come before or after the positional
// arguments. The flag set keeps pointers to the members, so an instance stays where it was
// made.
struct CommandFlags {
  core::FlagSet fs;
  std::string server;
  std::string apiKey;
  bool json = false;

  explicit CommandFlags(std::string name) : fs(std::move(name)) {
    fs.SetInterspersed(true);
    fs.String("server", &server,
              std::string("VT server URL (default: the configuration file's server, else ") +
                  core::DefaultServerURL + ")",
              "URL");
    // Registered without its environment default so the help never shows the key.
    fs.String("api-key", &apiKey,
              "VT API key (default: VT_API_KEY, else the configuration file's token)", "KEY");
  }
  // Registers --json: one JSON document on standard output instead of the report.
  void addJson() { fs.Bool("json", &json, "Print one JSON document on standard output"); }
  CommandFlags(const CommandFlags&) = delete;
  CommandFlags& operator=(const CommandFlags&) = delete;

  // nullopt to go on, else the exit status. The server and key are resolved as the worker
  // resolves them: flag (or VT_API_KEY), then ~/.vntrl/config.json, then the built-in server.
  std::optional<int> parse(const std::vector<std::string>& args, std::ostream& out) {
    auto result = fs.Parse(args);
    switch (result.outcome) {
      case core::FlagSet::Outcome::Ok:
        break;
      case core::FlagSet::Outcome::Help:
        out << commandHelp(fs) << std::flush;
        return 0;
      case core::FlagSet::Outcome::Error:
        out << result.error << "\n\n" << commandHelp(fs) << std::flush;
        return 2;
    }
    const bool serverFlagGiven = !server.empty();
    OperatorLogin login = resolveOperatorLogin(server, apiKey);
    server = std::move(login.server);
    apiKey = std::move(login.apiKey);
    // An address no request can be made to is refused here, naming where it came from.
    if (auto checked = core::checkServerURL(server); !checked) {
      const std::string why = checked.error().message();
      if (!serverFlagGiven) {
        out << "server " << core::quote(server) << " in " << core::configPath() << ": " << why
            << "; pass --server or correct the file\n"
            << std::flush;
      } else {
        out << "invalid value " << core::quote(server) << " for flag --server: " << why << "\n\n"
            << commandHelp(fs) << std::flush;
      }
      return 2;
    }
    return std::nullopt;
  }
  [[nodiscard]] const std::vector<std::string>& positional() const { return fs.Args(); }
  [[nodiscard]] std::shared_ptr<api::Client> client(const OperatorEnv& env) const {
    return env.newClient(server, apiKey);
  }
};

// Server text as it may be printed: nothing in it can drive the terminal.
std::string shown(std::string_view text) { return core::escapeControls(text); }
std::string shown(const core::Error& err) { return core::escapeControls(err.message()); }

// Pads to n code points, as the report columns count characters.
std::string padRight(std::string s, std::size_t n) {
  std::size_t len = core::runeCount(s);
  if (len < n) s.append(n - len, ' ');
  return s;
}

// Reads n decimal digits at text[pos], advancing pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool consume(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A point in time as whole seconds since the epoch and the nanoseconds after them, wide
// enough for every date the layouts can write (years 0000-9999), unlike a nanosecond clock.
struct WideTime {
  std::int64_t seconds;
  std::int64_t nanos;  // 0..999'999'999
};

// The three server layouts; nullopt when none matches the whole text.
std::optional<WideTime> parseServerTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !consume(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !consume(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || pos >= text.size()) return std::nullopt;
  const char sep = text[pos++];
  if (sep != 'T' && sep != ' ') return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !consume(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !consume(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  nanoseconds frac{0};
  if (pos + 1 < text.size() && text[pos] == '.' && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
    ++pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
  }
  minutes offset{0};
  if (pos < text.size()) {
    // A zone is only part of the layout with "T".
    if (sep != 'T') return std::nullopt;
    if (text.substr(pos) == "Z") {
      pos = text.size();
    } else {
      const char sign = text[pos++];
      if (sign != '+' && sign != '-') return std::nullopt;
      auto oh = digits(text, pos, 2);
      if (!oh || !consume(text, pos, ':')) return std::nullopt;
      auto om = digits(text, pos, 2);
      if (!om || pos != text.size() || *oh > 23 || *om > 59) return std::nullopt;
      offset = hours(*oh) + minutes(*om);
      if (sign == '-') offset = -offset;
    }
  }
  year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const sys_seconds at = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
  return WideTime{at.time_since_epoch().count(), frac.count()};
}

bool finalTaskStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "rejected" || status == "cancelled";
}

// Prints how a task ended, with its result or error text, and gives the exit status: 0 done,
// 1 failed, 3 rejected or cancelled.
int reportTaskEnd(const api::Task& task, std::ostream& out) {
  const std::string status = core::trim(task.Status);
  out << "Status: " << shown(task.Status) << "\n";
  const char* label = status == "done"     ? "Result:\n"
                      : status == "failed" ? "Error:\n"
                                           : "Reason:\n";
  if (task.Result.empty() && status != "done") {
    out << "(the server gave no reason)\n";
  } else {
    out << label << core::escapeControls(task.Result, true) << "\n";
  }
  out << std::flush;
  if (status == "done") return 0;
  return status == "failed" ? 1 : 3;
}

// The line for a task still under way, e.g. "Status: running on worker w-1".
std::string progressLine(const api::Task& task) {
  std::string line = "Status: " + shown(task.Status);
  if (core::trim(task.Status) == "running" && !task.WorkerID.empty()) {
    line += " on worker " + shown(task.WorkerID);
  }
  return line;
}

// Whether the server lists no connected client. A server without the list (404), or one that
// cannot answer, gives false: nothing is known, so nothing is said.
bool noWorkerConnected(const api::Client& client) {
  auto clients = client.GetConnectedClients();
  return clients && clients->empty();
}

// Polls the task until it ends, printing each change of its state once, and gives the exit
// status. A task still queued after env.noWorkerHintAfter while the server lists no connected
// worker is said once to wait for one. An interrupt ends the wait at once, saying how to stop
// the task that goes on.
int waitForTask(api::Client& client, std::int64_t id, const std::string& server,
                const OperatorEnv& env) {
  std::ostream& out = env.out;
  std::string state = "queued", last_line;
  const auto hint_at = std::chrono::steady_clock::now() + env.noWorkerHintAfter;
  bool hinted = false;
  while (true) {
    if (!env.stop.SleepFor(env.pollPeriod)) {
      env.err << "\nTask " << id << " is still " << shown(state)
              << " on the server. To stop it: vexa cancel " << id << "\n"
              << std::flush;
      return core::kInterruptedStatus;
    }
    auto fetched = client.GetTask(id);
    if (!fetched) {
      env.err << "Error fetching task " << id << ": " << shown(fetched.error()) << "\n";
      return 1;
    }
    if (finalTaskStatus(core::trim(fetched->Status))) return reportTaskEnd(*fetched, out);
    state = core::trim(fetched->Status);
    if (std::string line = progressLine(*fetched); line != last_line) {
      out << line << "\n" << std::flush;
      last_line = std::move(line);
    }
    if (!hinted && state == "queued" && std::chrono::steady_clock::now() >= hint_at) {
      hinted = true;
      if (noWorkerConnected(client)) {
        env.err << "No worker is connected to " << core::redactURL(server) << ", so task " << id
                << " waits in the queue; start one with \"vexa --worker\".\n"
                << std::flush;
      }
    }
  }
}

// Why a task could not be cancelled. A task that was already stopped, which the server may
// record as rejected, is said to be stopped rather than rejected. The task is only looked up
// when the server answered the cancel with a refusal, so an unreachable server is not retried.
std::string cancelFailure(const api::Client& client, std::int64_t id, const core::Error& err) {
  if (err.message().starts_with("HTTP 4")) {
    auto task = client.GetTask(id);
    const std::string status = task ? core::trim(task->Status) : "";
    if (status == "rejected" || status == "cancelled") return "the task has already been stopped";
  }
  return shown(err);
}

}  // namespace

OperatorLogin resolveOperatorLogin(const std::string& server, const std::string& apiKey) {
  defaultFlags given{.serverURL = server, .apiKey = apiKey};
  if (given.apiKey.empty()) {
    if (const char* key = std::getenv("VT_API_KEY")) given.apiKey = key;
  }
  auto config = core::LoadConfig();
  const core::Config* cfg = config ? &*config : nullptr;
  return {resolveServerURL(given, cfg), resolveToken(given, cfg)};
}

std::string formatAge(std::string_view timestamp, system_clock::time_point now) {
  using namespace std::chrono;
  auto t = parseServerTime(timestamp);
  if (!t) return std::string(timestamp);
  // The age in whole seconds, cut toward zero, computed without a nanosecond count that
  // would overflow for dates far from now.
  const auto since_epoch = now.time_since_epoch();
  const auto now_seconds = floor<seconds>(since_epoch);
  std::int64_t age = now_seconds.count() - t->seconds;
  const std::int64_t nanos =
      duration_cast<nanoseconds>(since_epoch - now_seconds).count() - t->nanos;
  if (age > 0 && nanos < 0) --age;
  if (age < 0 && nanos > 0) ++age;
  if (age < 60) return std::to_string(age) + "s ago";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  return std::to_string(age / 86400) + "d ago";
}

namespace {

// One JSON document and a line feed.
void printJSON(std::ostream& out, const core::OJson& doc) {
  out << core::encode(doc) << "\n" << std::flush;
}

// The document of `status --json`, with the same exit status as the report.
int printStatusJSON(const CommandFlags& flags, const OperatorEnv& env) {
  auto client = flags.client(env);
  int exit_status = 0;
  core::OJson server{{"url", core::redactURL(flags.server)},
                     {"connected", false},
                     {"authorized", false},
                     {"error", ""}};
  std::int64_t depth = 0;
  core::OJson workers = core::OJson::array();
  if (auto ok = client->Ping(); !ok) {
    server["error"] = ok.error().message();
    exit_status = 1;
  } else {
    server["connected"] = true;
    auto status = client->GetStatus();
    const bool refused = !status && api::isRefusedKey(status.error());
    server["authorized"] = !refused;
    if (!status) server["error"] = status.error().message();
    if (refused) exit_status = 1;
    if (status) {
      depth = status->QueueDepth;
      for (const auto& w : status->Workers) workers.push_back(api::toJson(w));
    }
  }
  setup::AutostartState autostart = setup::autostartStatus();
  auto providers = env.detectProviders(env.stop);
  if (env.stop.Done()) return core::kInterruptedStatus;
  core::OJson doc{{"server", std::move(server)},
                  {"queue_depth", depth},
                  {"workers", std::move(workers)},
                  {"autostart", {{"enabled", autostart.enabled}, {"path", autostart.path}}},
                  {"engines", enginesJSON(providers)},
                  {"role_runtime", worker::roleRuntimeSummaryLines()}};
  printJSON(env.out, doc);
  return exit_status;
}

template <typename Records>
core::OJson jsonList(const Records& records) {
  core::OJson list = core::OJson::array();
  for (const auto& r : records) list.push_back(api::toJson(r));
  return list;
}

}  // namespace

int runStatusCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("status");
  flags.addJson();
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  if (flags.json) return printStatusJSON(flags, env);
  std::ostream& out = env.out;
  auto client = flags.client(env);

  out << "=== Ventrel Status ===\n\nServer: " << core::redactURL(flags.server) << "\n"
      << std::flush;
  // The rest of the report is printed either way; the exit status says whether the server
  // answered and took the key.
  int exit_status = 0;
  if (auto ok = client->Ping(); !ok) {
    const bool refused = api::isRefusedKey(ok.error());
    out << "  \u2717 " << (refused ? "unauthorized: " : "unreachable: ") << shown(ok.error())
        << "\n";
    exit_status = 1;
  } else {
    out << "  \u2713 connected\n";
    auto status = client->GetStatus();
    if (!status && api::isRefusedKey(status.error())) {
      out << "  \u2717 unauthorized: " << api::kRefusedKeyMessage << "\n";
      exit_status = 1;
    }
    if (status) {
      out << "  Queue: " << status->QueueDepth << " pending\n";
      out << "  Workers: " << status->Workers.size() << " active\n";
      for (const auto& w : status->Workers) {
        out << "    " << shown(w.ID) << " [" << shown(w.Status) << "] task=" << w.TaskID
            << " pid=" << w.PID << "\n";
      }
    }
  }

  // Read on this machine, so it shows while the server is down too.
  const std::string outbox = worker::defaultOutboxDir();
  if (const std::size_t waiting = worker::countWaitingReports(outbox); waiting > 0) {
    out << "  Task reports waiting to be sent: " << waiting << " (in " << outbox << ")\n";
  }

  setup::AutostartState autostart = setup::autostartStatus();
  out << "\nAutostart:\n";
  if (autostart.enabled) {
    out << "  \u2713 enabled (" << autostart.path << ")\n";
  } else {
    out << "  \u2717 not configured\n";
  }
  out << std::flush;

  auto providers = env.detectProviders(env.stop);
  if (env.stop.Done()) return core::kInterruptedStatus;
  out << "\nEngines:\n";
  for (const auto& p : providers) out << p.String() << "\n";
  out << "\nRole Runtime:\n";
  for (const auto& line : worker::roleRuntimeSummaryLines()) out << line << "\n";
  out << std::flush;
  return exit_status;
}

int runReviewCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("review");
  flags.addJson();
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  auto items = flags.client(env)->GetMHItems();
  if (!items) {
    env.err << "Error fetching MH items: " << shown(items.error()) << "\n";
    return 1;
  }
  if (flags.json) {
    printJSON(env.out, core::OJson{{"items", jsonList(*items)}});
    return 0;
  }
  std::ostream& out = env.out;
  if (items->empty()) {
    out << "No pending items requiring review.\n";
    return 0;
  }
  const auto now = env.now();
  out << "=== Pending Review Items (" << items->size() << ") ===\n\n";
  for (const auto& item : *items) {
    out << "[" << item.ID << "] " << (item.TaskTitle.empty() ? "(no task)" : shown(item.TaskTitle))
        << "\n";
    out << "    Project: " << shown(item.ProjectName.empty() ? item.ProjectID : item.ProjectName)
        << "  |  Urgency: " << shown(item.Urgency)
        << "  |  Age: " << shown(formatAge(item.CreatedAt, now)) << "\n";
    out << "    Reason:  " << shown(item.Title) << "\n\n";
  }
  out << std::flush;
  return 0;
}

int runLogsCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("logs");
  std::int64_t limit = 20;
  flags.fs.Int("limit", &limit, "Number of entries to show", "N");
  flags.addJson();
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  auto entries = flags.client(env)->GetActivity(limit);
  if (!entries) {
    env.err << "Error fetching activity log: " << shown(entries.error()) << "\n";
    return 1;
  }
  if (flags.json) {
    printJSON(env.out, core::OJson{{"entries", jsonList(*entries)}});
    return 0;
  }
  std::ostream& out = env.out;
  if (entries->empty()) {
    out << "No activity log entries found.\n";
    return 0;
  }
  const auto now = env.now();
  out << "=== Recent Activity (" << entries->size() << ") ===\n\n";
  for (const auto& e : *entries) {
    out << "[" << shown(formatAge(e.Timestamp, now)) << "] " << shown(e.Action) << "\n";
    if (!e.Detail.empty()) out << "    " << shown(e.Detail) << "\n";
    out << "\n";
  }
  out << std::flush;
  return 0;
}

int runQueueCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("queue");
  flags.addJson();
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  auto tasks = flags.client(env)->GetQueuedTasks();
  if (!tasks) {
    env.err << "Error fetching tasks: " << shown(tasks.error()) << "\n";
    return 1;
  }
  if (flags.json) {
    printJSON(env.out, core::OJson{{"tasks", jsonList(*tasks)}});
    return 0;
  }
  std::ostream& out = env.out;
  if (tasks->empty()) {
    out << "Queue is empty.\n";
    return 0;
  }
  out << "=== Task Queue (" << tasks->size() << ") ===\n\n";
  for (const auto& t : *tasks) {
    // Cut by bytes, as the column was always cut, but never inside a character.
    std::string title =
        t.Title.size() > 60 ? std::string(core::cutAtCharBoundary(t.Title, 57)) + "..." : t.Title;
    out << "[" << t.ID << "] " << padRight(shown(t.Status), 8)
        << "  pri=" << padRight(std::to_string(t.Priority), 2) << "  " << shown(title) << "\n";
  }
  out << std::flush;
  return 0;
}

// One --scope value as a scope entry: "new:PATH" is a file the task may create, "existing:PATH"
// or a bare PATH one it may read and edit. nullopt when no path is left.
std::optional<api::ScopeFileEntry> scopeEntryFromFlag(std::string_view value) {
  api::ScopeFileEntry entry{.Path = core::trim(value), .Kind = "existing"};
  for (std::string_view kind : {"new", "existing"}) {
    std::string prefix = std::string(kind) + ":";
    if (entry.Path.starts_with(prefix)) {
      entry.Kind = kind;
      entry.Path = core::trim(std::string_view(entry.Path).substr(prefix.size()));
      break;
    }
  }
  if (entry.Path.empty()) return std::nullopt;
  return entry;
}

// The task description: the text, then, when files are scoped, the meta block the worker reads
// them from ("<!-- meta: {\"scope_files\":[...]} -->").
std::string taskDescription(std::string_view text, const std::vector<api::ScopeFileEntry>& scope) {
  std::string out = core::trim(text);
  if (scope.empty()) return out;
  core::OJson files = core::OJson::array();
  for (const auto& entry : scope) files.push_back(api::toJson(entry));
  if (!out.empty()) out += "\n\n";
  return out + "<!-- meta: " + core::encode(core::OJson{{"scope_files", files}}) + " -->";
}

namespace {

// `run --json` after the task was created: the report goes to standard error, then the task
// record as the server has it at the end to standard output.
int runTaskJSON(api::Client& client, std::int64_t id, const std::string& server, bool wait,
                const OperatorEnv& env) {
  env.err << "Task " << id << " created.\n" << std::flush;
  int exit_status = 0;
  if (wait) {
    env.err << "Waiting for task to complete...\n" << std::flush;
    const OperatorEnv progress{.out = env.err,
                               .err = env.err,
                               .newClient = env.newClient,
                               .stop = env.stop,
                               .pollPeriod = env.pollPeriod,
                               .noWorkerHintAfter = env.noWorkerHintAfter,
                               .detectProviders = env.detectProviders,
                               .now = env.now};
    exit_status = waitForTask(client, id, server, progress);
    if (exit_status == core::kInterruptedStatus) return exit_status;
  }
  auto task = client.GetTask(id);
  if (!task) {
    env.err << "Error fetching task " << id << ": " << shown(task.error()) << "\n";
    return 1;
  }
  printJSON(env.out, api::toJson(*task));
  return exit_status;
}

}  // namespace

int runRunCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("run");
  bool wait = true;
  std::int64_t priority = 3;
  std::string description;
  std::vector<std::string> scopeFlags;
  flags.fs.Bool("wait", &wait, "Wait for task to complete");
  flags.fs.Int("priority", &priority, "Task priority", "N");
  flags.fs.String("description", &description, "Task description", "TEXT");
  flags.fs.Strings("scope", &scopeFlags,
                   "A file the task may change, repeatable; new:PATH for one it may create",
                   "PATH");
  flags.addJson();
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  if (flags.positional().empty()) {
    env.err
        << "Usage: vexa run [flags] \"title\"\nRun \"vexa help run\" for its flags and examples.\n";
    return 1;
  }
  std::vector<api::ScopeFileEntry> scope;
  for (const auto& value : scopeFlags) {
    auto entry = scopeEntryFromFlag(value);
    if (!entry) {
      env.err << "Error: --scope needs a file path (got " << core::quote(value) << ")\n";
      return 2;
    }
    scope.push_back(std::move(*entry));
  }
  auto client = flags.client(env);
  auto id =
      client->CreateTask(flags.positional().front(), taskDescription(description, scope), priority);
  if (!id) {
    env.err << "Error creating task: " << shown(id.error()) << "\n";
    return 1;
  }
  if (flags.json) return runTaskJSON(*client, *id, flags.server, wait, env);
  std::ostream& out = env.out;
  out << "Task " << *id << " created.\n" << std::flush;
  if (!wait) return 0;

  out << "Waiting for task to complete...\n" << std::flush;
  return waitForTask(*client, *id, flags.server, env);
}

int runCancelCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  CommandFlags flags("cancel");
  if (auto exit_status = flags.parse(args, env.out)) return *exit_status;
  if (flags.positional().empty()) {
    env.err << "Usage: vexa cancel <task-id>\n";
    return 1;
  }
  const std::string& text = flags.positional().front();
  auto id = core::parseInt(text);
  if (!id) {
    // A well-formed number that parseInt refuses is too large.
    std::string_view digits_part = text;
    if (digits_part.starts_with('+') || digits_part.starts_with('-')) digits_part.remove_prefix(1);
    bool well_formed = !digits_part.empty() &&
                       digits_part.find_first_not_of("0123456789") == std::string_view::npos;
    env.err << "Invalid task ID " << core::quote(text) << ": parsing " << core::quote(text) << ": "
            << (well_formed ? "value out of range" : "invalid syntax") << "\n";
    return 1;
  }
  auto client = flags.client(env);
  if (auto ok = client->CancelTask(*id); !ok) {
    env.err << "Error cancelling task " << *id << ": " << cancelFailure(*client, *id, ok.error())
            << "\n";
    return 1;
  }
  env.out << "Task " << *id << " cancelled.\n" << std::flush;
  return 0;
}

OperatorCommand findOperatorCommand(std::string_view name) {
  struct Entry {
    std::string_view name;
    OperatorCommand run;
  };
  static constexpr Entry kCommands[] = {
      {"status", runStatusCommand}, {"review", runReviewCommand}, {"logs", runLogsCommand},
      {"queue", runQueueCommand},   {"run", runRunCommand},       {"cancel", runCancelCommand},
      {"doctor", runDoctorCommand},
  };
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run;
  }
  return nullptr;
}

}  // namespace vexa::cli
