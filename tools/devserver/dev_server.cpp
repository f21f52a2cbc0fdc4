/*
 * Runs a loopback HTTP server that hands queued tasks to workers, records their reports, and also
 * imitates a small Gitea-style forge and a scripted chat model. Start prepares git remotes and
 * saved state, registers the routes, binds the port, and then launches the listener and, unless
 * only the model is served, a sweeper thread. Handlers and the sweeper share one State under a
 * single mutex; changes to tasks, browser tasks and pulls are logged and written to state.json.
 * Task creation, cancelling and requeueing also append events that open streams pick up through a
 * condition variable. Stop wakes and joins the threads before State goes away.
 */
#include "tools/devserver/dev_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "api/records/records.h"
#include "core/console.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tools/devserver/scripted_model.h"

namespace vexa::devserver {

namespace {

using namespace std::chrono_literals;
using core::OJson;
using nlohmann::json;

// The owner of every project repository in the Gitea-style endpoint: remotes live at
// <data>/git/<owner>/<project>.git, which the client reads back as "<owner>/<project>".
constexpr std::string_view kRepoOwner = "dev";
// Idle wake-ups of an event stream between two keep-alive comments (about every 15 s).
constexpr int kKeepAliveEvery = 60;
// Longest an event stream sleeps without news. Sixty idle waits of 250 ms make the 15 s between
// two keep-alive comments, so the two constants have to change together.
constexpr auto kStreamCheck = 250ms;
// Past this size the activity log drops its oldest entry; entry IDs keep counting up regardless.
constexpr std::size_t kMaxActivity = 1000;

// A project name becomes a path component and part of a git argument. No '/' is accepted, and
// refusing a leading '.' also rules out "." and "..", while refusing a leading '-' keeps a name
// from looking like an option. The cast matters because isalnum is undefined for negative char
// values.
bool validProjectName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// UTC with whole seconds. The format yields 20 characters plus the terminator, which fits the
// 32-byte buffer.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs git in dir and returns its trimmed output. Failing to run and a non-zero exit both come
// back as errors, so callers can use the result as a yes/no answer as well as for its text.
core::Result<std::string> git(const std::vector<std::string>& args, const std::string& dir = "") {
  // Prompts are turned off so git fails instead of waiting for a password nobody will type.
  // GIT_DIR and GIT_WORK_TREE are unset because inherited values would point the command at
  // another repository than the one in dir.
  core::Command cmd{.program = "git",
                    .args = args,
                    .dir = dir,
                    .env = {{"GIT_TERMINAL_PROMPT", "0"}},
                    .unset_env = {"GIT_DIR", "GIT_WORK_TREE"}};
  auto res = core::runProcess(core::Context().WithTimeout(60s), std::move(cmd));
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) {
    return core::fail("git " + core::join(args, " ") + ": " + core::trim(res->output));
  }
  return core::trim(res->output);
}

// A bare repository on branch main holding one small commit.
core::Result<void> seedRemote(const std::string& bare, const std::string& project,
                              const std::string& scratch) {
  // The parent folder is made here because it includes the owner's folder, which no other step
  // creates. Every step returns at its first error.
  if (auto ok = core::makeDirs(core::dirName(bare), 0755); !ok) return ok;
  if (auto ok = git({"init", "--quiet", "--bare", "-b", "main", "--", bare}); !ok) {
    return core::failWrap("create remote", ok.error());
  }
  // A commit needs a work tree, which a bare repository lacks, so the first commit is made in a
  // scratch repository and pushed from there.
  if (auto ok = git({"init", "--quiet", "-b", "main", "--", scratch}); !ok) {
    return core::failWrap("seed remote", ok.error());
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"README.md", "# " + project + "\n\nA small project served by vexa-devserver.\n"},
      {"hello.txt", "Hello.\n"}};
  for (const auto& [name, text] : files) {
    if (auto ok = core::writeFileAtomic(core::joinPath(scratch, name), text, 0644); !ok) return ok;
  }
  // The order matters: stage, commit, push. The identity is passed with -c so the commit works on
  // a machine where git has no user configured.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "-A"},
        {"-c", "user.name=vexa-devserver", "-c", "user.email=devserver@localhost", "commit",
         "--quiet", "-m", "Initial commit"},
        {"push", "--quiet", "--", bare, "main"}}) {
    if (auto ok = git(args, scratch); !ok) return core::failWrap("seed remote", ok.error());
  }
  // With an error_code, remove_all does not throw; a scratch folder that cannot be deleted does
  // not undo a remote that is already seeded.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return {};
}

// Why 127.0.0.1:port could not be bound, learnt by binding it once more.
std::string bindFailure(int port) {
  // The probe repeats the same address and SO_REUSEADDR setting as the server's own bind, so it
  // should meet the same obstacle. The descriptor closes on return and leaves the port alone.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read right after bind, before another call can overwrite it. Zero means the second
  // attempt succeeded, for instance because the port was freed in between, and gets the general
  // message below.
  const int err =
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (err == EADDRINUSE) {
    return "port " + std::to_string(port) +
           " in use: another server is listening there; stop it or pass another --port";
  }
  return "listen on 127.0.0.1:" + std::to_string(port) + ": " +
         (err == 0 ? std::string("the port could not be bound")
                   : std::generic_category().message(err));
}

void reply(httplib::Response& w, int status, const json& body) {
  w.status = status;
  w.set_content(body.dump(), "application/json");
}

// True when the request announces a body longer than max (or a length that is no number).
bool overLength(const httplib::Request& r, std::size_t max) {
  // Without the header, as with a chunked body, there is nothing to judge yet; the payload limit
  // set in routes() applies instead.
  if (!r.has_header("Content-Length")) return false;
  const std::string text = r.get_header_value("Content-Length");
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole text must be consumed: "12x" stops at the x and counts as over length. So do an
  // empty value, a minus sign and a number too big for size_t. A length equal to max passes.
  return ec != std::errc() || end != text.data() + text.size() || length > max;
}

// For bodies that are already encoded. Passing them through reply() would wrap them in quotes as
// one JSON string.
void replyText(httplib::Response& w, int status, const std::string& body) {
  w.status = status;
  w.set_content(body, "application/json");
}

// The request body as a JSON object; an empty body is an empty object.
std::optional<json> bodyObject(const httplib::Request& r) {
  // A body of nothing but whitespace also counts as empty, so routes whose fields are optional can
  // be called without a body.
  if (core::trim(r.body).empty()) return json::object();
  // Exceptions are switched off in the parser, so bad input arrives as a discarded value. Valid
  // JSON of another kind, such as an array, is refused the same way.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both give an empty string, so callers treat "absent"
// and "empty" alike and need no type checks.
std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Same rule as text(), with 0 for anything that is not an integer: "5" in quotes and 5.0 both give
// 0.
std::int64_t integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Checks what the client can get wrong in the title and stage. The project name passes unchecked,
// because projectFor() later maps an unknown one to the first project; a missing priority becomes
// 0.
core::Result<NewTask> parseNewTask(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::fail("a task must be a JSON object");
  NewTask t{.title = core::trim(text(j, "title")),
            .description = text(j, "description"),
            .stage = core::trim(text(j, "stage")),
            .project = text(j, "project_id"),
            .gitBranch = core::trim(text(j, "git_branch")),
            .priority = integer(j, "priority")};
  // Tested after trimming, so a title of spaces alone is refused too.
  if (t.title.empty()) return core::fail("title is required");
  if (t.stage.empty()) t.stage = "code";
  if (t.stage != "code" && t.stage != "plan" && t.stage != "review") {
    return core::fail("stage must be code, plan or review");
  }
  return t;
}

// Everything the route handlers, the event streams and the sweeper share. The threads hold
// references to it, so it must outlive them; Stop() sees to that before the destructor frees it.
struct DevServer::State {
  // Changed only by the constructor and by Start() before the threads exist, which is why handlers
  // read it without the lock.
  DevServerOptions options;
  httplib::Server server;
  // Null until Start() has bound the port. Stop() takes null to mean there is nothing to end.
  std::unique_ptr<std::jthread> thread;
  // 0 before Start(), then the bound port, or a value not above 0 if binding failed.
  int port = 0;

  std::mutex mu;  // guards everything below
  // Signalled when an event is appended and when stopping is set; the event streams wait on it.
  std::condition_variable cv;
  // Ordered by ID, so walking it goes from oldest to newest, which queued() depends on. Map nodes
  // stay where they are on insertion, so the pointers from queued() and findTask() hold while mu
  // is held.
  std::map<std::int64_t, api::Task> tasks;
  std::int64_t nextTaskID = 1;
  // Kept in memory only. save() does not write it, so after a restart it starts empty and fills as
  // workers register.
  std::set<std::string> workers;  // registered and not yet removed
  std::vector<json> activity;
  std::int64_t nextActivityID = 1;
  std::vector<json> pulls;
  std::vector<json> browserTasks;
  std::int64_t nextBrowserID = 1;
  // Each stream keeps its place as an index into this list. Entries may be appended, but removing
  // one would shift the rest under the open streams and make them skip events.
  std::vector<std::string> events;  // every event sent; a stream starts at the end
  bool stopping = false;
  // The last client heartbeat from each address: its body, when it came (as text and on the
  // steady clock).
  struct ClientSeen {
    json heartbeat;
    std::string at;
    // The steady clock decides whether a client still counts as live, so a change of the system
    // time cannot age or revive it; the text in at is just for display.
    std::chrono::steady_clock::time_point seen;
  };
  // Keyed by remote address, so a new heartbeat replaces the earlier one from the same address.
  std::map<std::string, ClientSeen> clients;

  // When each running task's worker was last heard from (dequeue, registration, heartbeat).
  std::map<std::int64_t, core::SteadyClock::time_point> lastHeard;
  std::set<std::string> revoked;  // workers whose task went back to the queue

  core::Context sweepStop;  // ends the requeue sweeper
  std::unique_ptr<std::jthread> sweeper;

  // A clock given in the options drives the requeue timing and the sweeper's ticker. Client
  // liveness does not go through it and uses std::chrono::steady_clock directly.
  core::Clock& clock() const { return options.clock ? *options.clock : core::realClock(); }

  std::string statePath() const { return core::joinPath(options.dataDir, "state.json"); }
  std::string projectDir(const std::string& p) const {
    return core::joinPath(options.dataDir, "projects", p);
  }
  // For a data folder /d and project demo this gives /d/git/dev/demo.git, the layout from which
  // clients read the "dev/demo" repository name.
  std::string remote(const std::string& p) const {
    return core::joinPath(options.dataDir, "git", std::string(kRepoOwner) + "/" + p + ".git");
  }
  std::string serverURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Callers hold mu.
  void save() {
    // Rewrites the whole state on every call, so callers make all their changes, including log(),
    // first and save once at the end. A failed write is printed and not returned: the state in
    // memory stays in force and the request still succeeds.
    OJson out = OJson::object();
    out["next_task_id"] = nextTaskID;
    out["next_browser_id"] = nextBrowserID;
    out["next_activity_id"] = nextActivityID;
    OJson list = OJson::array();
    for (const auto& [id, t] : tasks) list.push_back(api::toJson(t));
    out["tasks"] = std::move(list);
    // These lists hold json values while the output is an OJson, so they cross over through their
    // text form. load() makes the same trip in reverse.
    out["activity"] = OJson::parse(json(activity).dump());
    out["pulls"] = OJson::parse(json(pulls).dump());
    out["browser_tasks"] = OJson::parse(json(browserTasks).dump());
    if (auto ok = core::writeFileAtomic(statePath(), core::encodeIndented(out), 0600); !ok) {
      core::printErr("vexa-devserver: save state: " + ok.error().message() + "\n");
    }
  }

  core::Result<void> load() {
    // No file means a first start: the counters keep their initial 1 and the lists stay empty.
    if (!core::pathExists(statePath())) return {};
    auto data = core::readFile(statePath());
    if (!data) return std::unexpected(data.error());
    OJson in = OJson::parse(*data, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return core::fail(statePath() + ": not JSON");
    // A missing counter falls back to 1, while a task that cannot be decoded fails the load, and
    // with it Start(), so that a later save does not overwrite the file without that task.
    nextTaskID = in.value("next_task_id", std::int64_t{1});
    nextBrowserID = in.value("next_browser_id", std::int64_t{1});
    nextActivityID = in.value("next_activity_id", std::int64_t{1});
    for (const auto& t : in.value("tasks", OJson::array())) {
      auto task = api::decodeTask(t);
      if (!task) return core::failWrap(statePath(), task.error());
      tasks[task->ID] = std::move(*task);
    }
    for (const auto& a : in.value("activity", OJson::array()))
      activity.push_back(json::parse(a.dump()));
    for (const auto& p : in.value("pulls", OJson::array())) pulls.push_back(json::parse(p.dump()));
    for (const auto& b : in.value("browser_tasks", OJson::array())) {
      browserTasks.push_back(json::parse(b.dump()));
    }
    return {};
  }

  // Callers hold mu.
  void log(const api::Task* task, const std::string& workerID, const std::string& action,
           const std::string& detail) {
    // task may be null for entries that concern no task; the entry then carries an empty project
    // and task ID 0.
    activity.push_back(json{{"id", nextActivityID++},
                            {"project_id", task ? task->ProjectID : ""},
                            {"task_id", task ? task->ID : 0},
                            {"worker_id", workerID},
                            {"action", action},
                            {"detail", detail},
                            {"timestamp", nowText()}});
    // One entry comes in per call, so dropping one is enough: the 1001st entry pushes out the
    // first.
    if (activity.size() > kMaxActivity) activity.erase(activity.begin());
    core::printOut("vexa-devserver: " + action + (task ? " task " + std::to_string(task->ID) : "") +
                   (detail.empty() ? "" : ": " + detail) + "\n");
  }

  // Callers hold mu.
  void event(const std::string& type, const json& data) {
    // Server-sent event framing: the blank line ends the event. dump() without an indent stays on
    // one line, as a single data field requires.
    events.push_back("event: " + type + "\ndata: " + data.dump() + "\n\n");
    // All streams are woken because each has its own cursor and has to send the event to its own
    // client.
    cv.notify_all();
  }

  // Callers hold mu. A heartbeat without an email (a worker's update check) keeps the one
  // heard before.
  void heardFrom(const std::string& address, const json& heartbeat) {
    // Creates the entry on a first heartbeat. Its stored body is then null, hence the is_object()
    // test before the old email is read.
    ClientSeen& seen = clients[address];
    const std::string email = text(heartbeat, "email");
    // Must be read before the next line replaces the stored heartbeat, or the earlier email would
    // be lost.
    const std::string before = seen.heartbeat.is_object() ? text(seen.heartbeat, "email") : "";
    seen.heartbeat = heartbeat;
    if (email.empty()) seen.heartbeat["email"] = before;
    seen.at = nowText();
    seen.seen = std::chrono::steady_clock::now();
  }

  // An unknown or empty name falls back to the first project. The list must not be empty; Start()
  // puts "demo" in when none was given.
  std::string projectFor(const std::string& wanted) const {
    for (const auto& p : options.projects) {
      if (p == wanted) return p;
    }
    return options.projects.front();
  }

  // Takes mu itself, and the mutex is not recursive, so callers must not hold it. Both the HTTP
  // route and DevServer::AddTask() end up here.
  std::int64_t addTask(const NewTask& in) {
    std::lock_guard lock(mu);
    api::Task t;
    t.ID = nextTaskID++;
    t.ProjectID = projectFor(core::trim(in.project));
    t.Title = in.title;
    t.Description = in.description;
    // parseNewTask() already fills in the stage, but a task handed to AddTask() directly may come
    // without one.
    t.Stage = in.stage.empty() ? "code" : in.stage;
    t.Priority = in.priority;
    t.Status = "queued";
    t.ProjectPath = projectDir(t.ProjectID);
    t.GitURL = remote(t.ProjectID);
    t.GitBranch = in.gitBranch;
    tasks[t.ID] = t;
    log(&t, "", "created", t.Stage + ": " + t.Title);
    event("task", {{"action", "created"}, {"task_id", t.ID}});
    // Saved last so that the file holds the task, its log entry and the advanced counters
    // together.
    save();
    return t.ID;
  }

  // Callers hold mu. The queued tasks, highest priority first, then oldest first.
  std::vector<api::Task*> queued() {
    // The map yields tasks by ascending ID and the stable sort keeps that order among equal
    // priorities. Tasks 1, 2 and 3 with priorities 0, 5 and 5 come out as 2, 3, 1.
    std::vector<api::Task*> out;
    for (auto& [id, t] : tasks) {
      if (t.Status == "queued") out.push_back(&t);
    }
    std::stable_sort(out.begin(), out.end(), [](const api::Task* a, const api::Task* b) {
      return a->Priority > b->Priority;
    });
    return out;
  }

  // Callers hold mu for as long as they use the pointer. The routes' \d+ also admits digit strings
  // too long for 64 bits; stoll throws on those, and they end as "not found".
  api::Task* findTask(const std::string& id) {
    std::int64_t n = 0;
    try {
      n = std::stoll(id);
    } catch (...) {
      return nullptr;
    }
    auto it = tasks.find(n);
    return it == tasks.end() ? nullptr : &it->second;
  }

  // Callers hold mu. Marks the worker of a running task as heard from now.
  void heard(const api::Task& t) {
    // Other states are ignored, so callers may pass a task without checking it, but a task that is
    // just starting must have its status set first.
    if (t.Status == "running") lastHeard[t.ID] = clock().Now();
  }

  // Callers hold mu. Puts back into the queue every running task whose worker has been silent
  // for requeueAfter, and announces it as a new task so that idle workers take it.
  void requeueSilent() {
    // One reading of the clock serves the whole pass, so all tasks are judged against the same
    // moment.
    const auto now = clock().Now();
    bool changed = false;
    for (auto& [id, t] : tasks) {
      if (t.Status != "running") continue;
      // A running task has no entry after a restart, because lastHeard is not saved. It gets one
      // dated now, which gives its worker a full requeueAfter to report before the task is taken
      // away.
      auto [it, fresh] = lastHeard.try_emplace(id, now);
      if (fresh || now - it->second < options.requeueAfter) continue;
      lastHeard.erase(it);
      // Remembered so that the silent worker, if it comes back, is told on its next heartbeat to
      // cancel. WorkerID is empty when the task was dequeued but nobody registered for it.
      if (!t.WorkerID.empty()) revoked.insert(t.WorkerID);
      // Clears the owner and keeps the old name for the log. With the field empty, late heartbeats
      // from the old worker no longer refresh this task.
      const std::string worker = std::exchange(t.WorkerID, "");
      t.Status = "queued";
      log(&t, worker, "requeued",
          "no word from its worker for " + core::formatDuration(options.requeueAfter));
      event("task", {{"action", "created"}, {"task_id", id}, {"requeued", true}});
      changed = true;
    }
    if (changed) save();
  }

  void sweep() {
    // Looks at least once a second, and more often for short limits: a requeueAfter of 200 ms is
    // checked every 200 ms, one of 5 minutes every second.
    const auto period = std::min<core::Duration>(options.requeueAfter, 1s);
    core::Ticker tick(clock(), period);
    // The lock is taken inside the loop, so it is not held while waiting for the next tick.
    while (tick.Next(sweepStop)) {
      std::lock_guard lock(mu);
      requeueSilent();
    }
  }

  void routes();
  void workerRoutes();
  // Queue depth, client heartbeats and taking the next task.
  void workerQueueRoutes();
  // Reading one task, one project and the workstreams.
  void workerLookupRoutes();
  // Worker registration, heartbeats and removal.
  void workerRegistrationRoutes();
  // A worker's report that its task completed or failed.
  void workerReportRoute();
  void operatorRoutes();
  // The task and worker lists.
  void operatorListRoutes();
  // The clients list, /api/mh and the activity log.
  void operatorClientRoutes();
  // Creating and cancelling tasks.
  void operatorTaskRoutes();
  void browserRoutes();
  void giteaRoutes();
  void modelRoutes();
  void eventRoute();
};

void DevServer::State::workerRoutes() {
  workerQueueRoutes();
  workerLookupRoutes();
  workerRegistrationRoutes();
  workerReportRoute();
}

void DevServer::State::workerQueueRoutes() {
  server.Get("/api/queue/depth", [this](const httplib::Request&, httplib::Response& w) {
    std::lock_guard lock(mu);
    reply(w, 200, {{"depth", queued().size()}});
  });
  server.Post("/api/client/heartbeat", [this](const httplib::Request& r, httplib::Response& w) {
    auto body = bodyObject(r);
    if (!body) return reply(w, 400, {{"error", "body is not a JSON object"}});
    std::lock_guard lock(mu);
    heardFrom(r.remote_addr, *body);
    reply(w, 200, {{"ok", true}});
  });
  server.Post("/api/dequeue", [this](const httplib::Request&, httplib::Response& w) {
    std::lock_guard lock(mu);
    auto q = queued();
    // An empty queue is a normal answer, not an error: status 200 with the JSON value null.
    if (q.empty()) return replyText(w, 200, "null");
    // A reference into the map, so the changes below alter the stored task itself.
    api::Task& t = *q.front();
    t.Status = "running";
    // Has to follow the status change, since heard() skips tasks that are not running. It starts
    // the silence timer at once, so a worker that dies before registering still loses the task
    // after requeueAfter.
    heard(t);
    // No worker ID is known yet; the register route fills it in.
    log(&t, "", "dequeued", "");
    save();
    replyText(w, 200, core::encode(api::toJson(t)));
  });
}

void DevServer::State::workerLookupRoutes() {
  server.Get(R"(/api/task/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    api::Task* t = findTask(r.matches[1]);
    if (!t) return reply(w, 404, {{"error", "task not found"}});
    replyText(w, 200, core::encode(api::toJson(*t)));
  });
  // Reads only the options, which do not change once the server runs, so it needs no lock.
  server.Get(R"(/api/project/([^/]+))", [this](const httplib::Request& r, httplib::Response& w) {
    const std::string id = r.matches[1];
    for (const auto& p : options.projects) {
      if (p != id) continue;
      api::Project project{.ID = p, .Name = p, .Path = projectDir(p)};
      return replyText(w, 200, core::encode(api::toJson(project)));
    }
    reply(w, 404, {{"error", "project not found"}});
  });
  server.Get("/api/workstreams",
             [](const httplib::Request&, httplib::Response& w) { reply(w, 200, json::array()); });
}

void DevServer::State::workerRegistrationRoutes() {
  server.Post("/api/worker/register", [this](const httplib::Request& r, httplib::Response& w) {
    auto body = bodyObject(r);
    if (!body) return reply(w, 400, {{"error", "body is not a JSON object"}});
    std::lock_guard lock(mu);
    const std::string worker = text(*body, "worker_id");
    if (worker.empty()) return reply(w, 400, {{"error", "worker_id is required"}});
    workers.insert(worker);
    // Without a task_id the lookup uses 0. Task IDs count from 1, so nothing is found and the
    // worker is registered without a task.
    auto it = tasks.find(integer(*body, "task_id"));
    if (it != tasks.end()) {
      // Ties the worker to the task. Heartbeats, the worker list and the final report all find the
      // worker through this field.
      it->second.WorkerID = worker;
      heard(it->second);
    }
    log(it != tasks.end() ? &it->second : nullptr, worker, "worker registered",
        text(*body, "provider_name"));
    save();
    reply(w, 200, {{"ok", true}});
  });
  server.Post(R"(/api/worker/([^/]+)/heartbeat)",
              [this](const httplib::Request& r, httplib::Response& w) {
                std::lock_guard lock(mu);
                const std::string worker = r.matches[1];
                // A worker whose task went back to the queue must stop working on it.
                bool cancel = revoked.contains(worker);
                // Nothing maps a worker to its task, so all tasks are scanned. A match on a
                // cancelled task asks the worker to stop; a match on a running one restarts its
                // silence timer.
                for (const auto& [id, t] : tasks) {
                  if (t.WorkerID != worker) continue;
                  if (t.Status == "rejected") cancel = true;
                  heard(t);
                }
                reply(w, 200, {{"cancel_task", cancel}});
              });
  server.Delete(R"(/api/worker/([^/]+))", [this](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    // Erasing an unknown worker is harmless and also gets 200, so a repeated removal succeeds. The
    // task keeps its WorkerID and, if still running, is requeued once the silence lasts long
    // enough.
    workers.erase(r.matches[1]);
    reply(w, 200, {{"ok", true}});
  });
}

void DevServer::State::workerReportRoute() {
  server.Post(R"(/api/task/(\d+)/(complete|fail))",
              [this](const httplib::Request& r, httplib::Response& w) {
                auto body = bodyObject(r);
                if (!body) return reply(w, 400, {{"error", "body is not a JSON object"}});
                std::lock_guard lock(mu);
                api::Task* t = findTask(r.matches[1]);
                if (!t) return reply(w, 404, {{"error", "task not found"}});
                // Only a running task takes a report: one that ended took its report already,
                // and one that went back to the queue belongs to the worker that takes it next.
                if (t->Status != "running") {
                  return reply(w, 409, {{"error", "task is " + t->Status}});
                }
                // The task is no longer watched for silence once it has ended.
                lastHeard.erase(t->ID);
                // The task's end ends its worker's registration, also when the worker's own
                // removal was lost (the server was down when the task ended).
                workers.erase(t->WorkerID);
                const bool done = r.matches[2] == "complete";
                t->Status = done ? "done" : "failed";
                // Result holds the outcome text for both endings: the "result" field on complete,
                // the "error" field on fail.
                t->Result = text(*body, done ? "result" : "error");
                t->GitBranch = text(*body, "git_branch");
                t->GitStatus = text(*body, "git_status");
                t->Verdict = text(*body, "verdict");
                std::string detail = "git " + t->GitStatus;
                if (!t->GitBranch.empty()) detail += " on " + t->GitBranch;
                if (!t->Verdict.empty()) detail += ", verdict " + t->Verdict;
                // For a failure the clipped error replaces the git summary built above.
                if (!done) detail = core::clipBody(t->Result);
                // The new status doubles as the log action, so the entry reads "done" or "failed".
                log(t, t->WorkerID, t->Status, detail);
                save();
                reply(w, 200, {{"ok", true}});
              });
}

void DevServer::State::operatorRoutes() {
  operatorListRoutes();
  operatorClientRoutes();
  operatorTaskRoutes();
}

void DevServer::State::operatorListRoutes() {
  server.Get("/api/tasks", [this](const httplib::Request& r, httplib::Response& w) {
    const std::string status = r.get_param_value("status");
    const std::string project = r.get_param_value("project_id");
    std::lock_guard lock(mu);
    std::vector<const api::Task*> list;
    // Queued tasks are listed in the order they would be dequeued; other lists go by ID. The
    // filters below apply to both, and an empty filter lets everything through.
    if (status == "queued") {
      for (auto* t : queued()) list.push_back(t);
    } else {
      for (const auto& [id, t] : tasks) list.push_back(&t);
    }
    OJson out = OJson::array();
    for (const auto* t : list) {
      if (!status.empty() && t->Status != status) continue;
      if (!project.empty() && t->ProjectID != project) continue;
      out.push_back(api::toJson(*t));
    }
    replyText(w, 200, core::encode(out));
  });
  server.Get("/api/workers", [this](const httplib::Request&, httplib::Response& w) {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& [id, t] : tasks) {
      // The list is built from tasks, so a registered worker without a task does not show up, nor
      // does one that was removed while its ID still stands on a task.
      if (t.WorkerID.empty() || !workers.contains(t.WorkerID)) continue;
      out.push_back({{"id", t.WorkerID},
                     {"project_id", t.ProjectID},
                     {"task_id", t.ID},
                     {"status", t.Status}});
    }
    reply(w, 200, out);
  });
}

void DevServer::State::operatorClientRoutes() {
  // The clients heard from within the liveness window. Servers may lack this list: the
  // operator commands take a 404 for "not known".
  server.Get("/api/clients", [this](const httplib::Request&, httplib::Response& w) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    json out = json::array();
    for (const auto& [address, seen] : clients) {
      // A client silent for exactly the liveness window is already left out. It is only skipped
      // here, not erased, so its next heartbeat still finds the email heard before.
      if (now - seen.seen >= options.clientLiveness) continue;
      const json& h = seen.heartbeat;
      out.push_back({{"email", text(h, "email")},
                     {"providers", h.contains("providers") ? h["providers"] : json::array()},
                     {"version", text(h, "version")},
                     {"last_heartbeat", seen.at}});
    }
    reply(w, 200, out);
  });
  server.Get("/api/mh",
             [](const httplib::Request&, httplib::Response& w) { reply(w, 200, json::array()); });
  server.Get("/api/activity", [this](const httplib::Request& r, httplib::Response& w) {
    std::int64_t limit = 20;
    try {
      // stoll throws when the text has no number or one that does not fit, and both become a 400.
      if (r.has_param("limit")) limit = std::stoll(r.get_param_value("limit"));
    } catch (...) {
      return reply(w, 400, {{"error", "limit must be a number"}});
    }
    std::lock_guard lock(mu);
    json out = json::array();
    // Walks backwards, so the newest entries come first. std::ssize is signed like limit, which
    // makes a zero or negative limit give an empty list.
    for (auto it = activity.rbegin(); it != activity.rend() && std::ssize(out) < limit; ++it) {
      out.push_back(*it);
    }
    reply(w, 200, out);
  });
}

void DevServer::State::operatorTaskRoutes() {
  server.Post("/api/task/create-json", [this](const httplib::Request& r, httplib::Response& w) {
    auto t = parseNewTask(r.body);
    if (!t) return reply(w, 400, {{"error", t.error().message()}});
    // addTask() locks mu, so this handler must not hold it.
    std::int64_t id = addTask(*t);
    reply(w, 200, {{"id", id}, {"status", "queued"}});
  });
  server.Post(R"(/api/task/(\d+)/cancel)", [this](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    api::Task* t = findTask(r.matches[1]);
    if (!t) return reply(w, 404, {{"error", "task not found"}});
    // A task that has ended keeps its outcome; cancelling it again is answered with 409.
    if (t->Status != "queued" && t->Status != "running") {
      return reply(w, 409, {{"error", "task is " + t->Status}});
    }
    // "rejected" is the end state the client's commands know for a task that will not run.
    t->Status = "rejected";
    // WorkerID stays set on purpose of the heartbeat route, which finds the rejected task by it
    // and answers cancel_task true.
    log(t, t->WorkerID, "cancelled", "");
    event("task", {{"action", "cancelled"}, {"task_id", t->ID}});
    save();
    reply(w, 200, {{"ok", true}});
  });
}

void DevServer::State::browserRoutes() {
  server.Get("/api/browser/tasks", [this](const httplib::Request& r, httplib::Response& w) {
    const std::string status = r.get_param_value("status");
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& b : browserTasks) {
      if (status.empty() || b.value("status", "") == status) out.push_back(b);
    }
    reply(w, 200, out);
  });
  server.Post("/api/browser/tasks", [this](const httplib::Request& r, httplib::Response& w) {
    auto body = bodyObject(r);
    if (!body || text(*body, "action").empty()) {
      return reply(w, 400, {{"error", "a JSON object with an action is required"}});
    }
    std::lock_guard lock(mu);
    json b{{"id", nextBrowserID++},
           {"url", text(*body, "url")},
           {"action", text(*body, "action")},
           {"target", text(*body, "target")},
           {"status", "pending"}};
    // Passed on unchanged, whatever its JSON type, and left out when the request has none.
    if (body->contains("params")) b["params"] = (*body)["params"];
    browserTasks.push_back(b);
    log(nullptr, "", "browser task created", b["action"].get<std::string>());
    save();
    reply(w, 200, {{"id", b["id"]}});
  });
  server.Get(R"(/api/browser/tasks/(\d+))",
             [this](const httplib::Request& r, httplib::Response& w) {
               std::lock_guard lock(mu);
               for (const auto& b : browserTasks) {
                 // IDs are compared as text, so an overlong number simply matches nothing and
                 // needs no range check.
                 if (std::to_string(b.value("id", std::int64_t{0})) == r.matches[1].str()) {
                   return reply(w, 200, b);
                 }
               }
               reply(w, 404, {{"error", "browser task not found"}});
             });
  server.Post(R"(/api/browser/tasks/(\d+)/(claim|complete|fail))", [this](const httplib::Request& r,
                                                                          httplib::Response& w) {
    // The body is optional here: if it cannot be read, the status still changes and just the
    // result or error text is not stored.
    auto body = bodyObject(r);
    std::lock_guard lock(mu);
    for (auto& b : browserTasks) {
      if (std::to_string(b.value("id", std::int64_t{0})) != r.matches[1].str()) {
        continue;
      }
      const std::string verb = r.matches[2];
      const std::string status = b.value("status", "");
      // The allowed path is pending, claimed, then completed or failed. A second claim, or a
      // complete on a task still pending, gets 409, so two workers cannot both hold one task.
      if (verb == "claim" ? status != "pending" : status != "claimed") {
        return reply(w, 409, {{"error", "browser task is " + status}});
      }
      b["status"] = verb == "claim" ? "claimed" : verb == "complete" ? "completed" : "failed";
      if (verb == "complete" && body) b["result"] = text(*body, "result");
      if (verb == "fail" && body) b["error"] = text(*body, "error");
      log(nullptr, "", "browser task " + b["status"].get<std::string>(), "#" + r.matches[1].str());
      save();
      return reply(w, 200, {{"ok", true}});
    }
    reply(w, 404, {{"error", "browser task not found"}});
  });
}

void DevServer::State::giteaRoutes() {
  const std::string pulls_route = R"(/api/v1/repos/([^/]+)/([^/]+)/pulls)";
  server.Post(pulls_route, [this](const httplib::Request& r, httplib::Response& w) {
    const std::string owner = r.matches[1], repo = r.matches[2];
    std::string project;
    // Only configured projects under the fixed owner exist as repositories; project stays empty
    // for anything else.
    for (const auto& p : options.projects) {
      if (owner == kRepoOwner && repo == p) project = p;
    }
    if (project.empty()) return reply(w, 404, {{"message", "repository not found"}});
    auto body = bodyObject(r);
    if (!body) return reply(w, 422, {{"message", "body is not a JSON object"}});
    const std::string head = text(*body, "head"), base = text(*body, "base");
    // The head branch must have been pushed, as on a real forge; names are checked before git
    // sees them.
    for (const auto& branch : {head, base}) {
      // The name must be well formed and exist under refs/heads in the bare remote. An empty head
      // or base fails the format check and is reported as not found.
      if (!git({"check-ref-format", "--branch", branch}) || branch.starts_with("-") ||
          !git({"--git-dir=" + remote(project), "rev-parse", "--verify", "--quiet",
                "refs/heads/" + branch})) {
        return reply(w, 404, {{"message", "branch not found: " + branch}});
      }
    }
    // Taken after the git calls, each of which may run for up to 60 s; holding mu during them
    // would block the other handlers and the sweeper.
    std::lock_guard lock(mu);
    for (const auto& p : pulls) {
      // Only an open pull with the same repository, head and base blocks a new one.
      if (p["repo"] == owner + "/" + repo && p["head"]["ref"] == head && p["base"]["ref"] == base &&
          p["state"] == "open") {
        return reply(w, 409, {{"message", "pull request already exists for these targets"}});
      }
    }
    // Numbers count per repository while id counts across all of them. With two pulls in demo and
    // one in another project, demo's next pull gets number 3 and id 4. This relies on pulls not
    // being removed from the list.
    std::int64_t number = 1;
    for (const auto& p : pulls) {
      if (p["repo"] == owner + "/" + repo) ++number;
    }
    json pr{
        {"id", static_cast<std::int64_t>(pulls.size()) + 1},
        {"number", number},
        {"repo", owner + "/" + repo},
        {"title", text(*body, "title")},
        {"body", text(*body, "body")},
        {"state", "open"},
        {"head", {{"ref", head}}},
        {"base", {{"ref", base}}},
        {"html_url", serverURL() + "/" + owner + "/" + repo + "/pulls/" + std::to_string(number)},
        {"created_at", nowText()}};
    pulls.push_back(pr);
    log(nullptr, "", "pull request opened",
        "#" + std::to_string(number) + " " + head + " -> " + base);
    save();
    reply(w, 201, pr);
  });
  server.Get(pulls_route, [this](const httplib::Request& r, httplib::Response& w) {
    const std::string repo = r.matches[1].str() + "/" + r.matches[2].str();
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& p : pulls) {
      if (p["repo"] == repo) out.push_back(p);
    }
    reply(w, 200, out);
  });
  // The page a pull request's html_url names: plain text, so a browser opens it without the token.
  server.Get(R"(/([^/]+)/([^/]+)/pulls/(\d+))", [this](const httplib::Request& r,
                                                       httplib::Response& w) {
    const std::string repo = r.matches[1].str() + "/" + r.matches[2].str();
    std::lock_guard lock(mu);
    for (const auto& p : pulls) {
      if (p["repo"] != repo || std::to_string(p["number"].get<std::int64_t>()) != r.matches[3]) {
        continue;
      }
      return replyText(w, 200,
                       "Pull request #" + r.matches[3].str() + " in " + repo + " (" +
                           p["state"].get<std::string>() + ")\n" + p["title"].get<std::string>() +
                           "\n" + p["head"]["ref"].get<std::string>() + " -> " +
                           p["base"]["ref"].get<std::string>() + "\n\n" +
                           p["body"].get<std::string>() + "\n");
    }
    replyText(w, 404, "no pull request #" + r.matches[3].str() + " in " + repo + "\n");
  });
}

// These routes touch no shared state and take no lock, so they also work when nothing but the
// model is served.
void DevServer::State::modelRoutes() {
  server.Get("/v1/models", [](const httplib::Request&, httplib::Response& w) {
    replyText(w, 200, scriptedModelList());
  });
  server.Post("/v1/chat/completions", [](const httplib::Request& r, httplib::Response& w) {
    ScriptedReply answer = scriptedModelReply(r.body);
    w.status = answer.ok ? 200 : 400;
    w.set_content(answer.body, answer.contentType);
  });
}

void DevServer::State::eventRoute() {
  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& w) {
    std::size_t start = 0;
    {
      std::lock_guard lock(mu);
      // Starting at the current end means a new stream sends just what happens from now on, not
      // the history.
      start = events.size();
    }
    // The provider runs again and again after this handler has returned, so the cursor and idle
    // counter live on the heap and are shared with it.
    auto cursor = std::make_shared<std::size_t>(start);
    auto idle = std::make_shared<int>(0);
    w.set_header("Cache-Control", "no-cache");
    w.set_chunked_content_provider(
        "text/event-stream", [this, cursor, idle](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mu);
          // Returns early on a new event or on stopping, otherwise after 250 ms. The predicate is
          // checked under mu, so an event added just before the wait is not missed.
          cv.wait_for(lock, kStreamCheck, [&] { return stopping || *cursor < events.size(); });
          if (stopping) {
            // The lock is released before the sink is used, here and below, so a slow client
            // cannot hold up the other handlers.
            lock.unlock();
            sink.done();
            return true;
          }
          // Gathers every event since the last send into one write and moves the cursor past them.
          std::string out;
          while (*cursor < events.size()) out += events[(*cursor)++];
          lock.unlock();
          // Now and then a comment line, so a client that went away is noticed.
          if (out.empty() && ++*idle % kKeepAliveEvery == 0) out = ":\n\n";
          // Returning true without writing keeps the stream open, and the provider is called again
          // for the next wait.
          if (out.empty()) return true;
          // A failed write returns false, which ends the stream of a client that has gone away.
          return sink.write(out.data(), out.size());
        });
  });
}

void DevServer::State::routes() {
  // The handler below captures copies of these values, so it reads nothing from State.
  const std::string token = options.token;
  const bool model = options.model || options.modelOnly;
  const bool api = !options.modelOnly;
  const std::size_t maxBody = options.maxBodyBytes;
  // The handler runs once the headers are in and before the body is read: a body over the cap
  // is refused unread, whoever sends it. A chunked body has no length up front; the payload
  // limit ends it once it passes the cap.
  server.set_payload_max_length(maxBody);
  server.set_pre_routing_handler(
      [token, model, api, maxBody](const httplib::Request& r, httplib::Response& w) {
        using Handled = httplib::Server::HandlerResponse;
        if (overLength(r, maxBody)) {
          reply(w, 413, {{"error", "request body over " + std::to_string(maxBody) + " bytes"}});
          return Handled::Handled;
        }
        // Decided before the token checks, so model requests pass without a token whenever the
        // model is on.
        if (r.path.starts_with("/v1/")) {
          if (model) return Handled::Unhandled;
          reply(w, 404, {{"error", "the scripted model is off (start with --model)"}});
          return Handled::Handled;
        }
        if (!api) {
          reply(w, 404, {{"error", "only the scripted model is served here"}});
          return Handled::Handled;
        }
        // Must come before the "/api/" test, which also matches these paths: Gitea clients send
        // the token in Authorization and would be refused for lacking X-API-Key.
        if (r.path.starts_with("/api/v1/")) {
          if (r.get_header_value("Authorization") == "token " + token) return Handled::Unhandled;
          reply(w, 401, {{"message", "token is required"}});
          return Handled::Handled;
        }
        if (r.path.starts_with("/api/") && r.get_header_value("X-API-Key") != token) {
          reply(w, 401, {{"error", "unauthorized: send the API token in X-API-Key"}});
          return Handled::Handled;
        }
        // Other paths, such as the pull request page, go on to routing without a token.
        return Handled::Unhandled;
      });
  if (options.logRequests) {
    server.set_logger([](const httplib::Request& r, const httplib::Response& w) {
      core::printOut("vexa-devserver: " + r.method + " " + r.path + " -> " +
                     std::to_string(w.status) + "\n");
    });
  }
  modelRoutes();
  // In model-only mode none of the routes that use tasks or the data folder are registered.
  if (!api) return;
  workerRoutes();
  operatorRoutes();
  browserRoutes();
  giteaRoutes();
  eventRoute();
}

// Only stores the options; folders, checks and threads wait for Start().
DevServer::DevServer(DevServerOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

DevServer::~DevServer() { Stop(); }

// Each step relies on the earlier ones: checked names, an absolute data folder, remotes, loaded
// state, routes, the bound port, then the config file and the threads. An error return leaves
// thread null, so Stop() has nothing to do.
core::Result<void> DevServer::Start() {
  State& s = *state_;
  DevServerOptions& o = s.options;
  // Filled in before the check, so later code can count on at least one project.
  if (o.projects.empty()) o.projects = {"demo"};
  for (const auto& p : o.projects) {
    if (!validProjectName(p)) {
      return core::fail("project name " + core::quote(p) +
                        ": use letters, digits, '-', '_' and '.' only");
    }
  }
  if (!o.modelOnly) {
    if (o.token.empty()) return core::fail("an API token is required");
    if (o.dataDir.empty()) return core::fail("a data folder is required");
    if (auto made = core::makeDirs(o.dataDir, 0700); !made) {
      return core::failWrap("create data folder", made.error());
    }
    // Made absolute because the path is handed to workers inside tasks and to git commands that
    // run in another folder, where a relative path would mean a different place.
    auto abs = core::absPath(o.dataDir);
    if (!abs) return std::unexpected(abs.error());
    o.dataDir = *abs;
    // A worker takes the enclosing repository of a task's project folder for the project:
    // the folder must not lie inside one.
    if (auto inside = git({"rev-parse", "--is-inside-work-tree"}, o.dataDir);
        inside && *inside == "true") {
      return core::fail("data folder " + o.dataDir +
                        " is inside a git work tree; choose a folder outside any repository");
    }
    for (const auto& p : o.projects) {
      if (auto made = core::makeDirs(s.projectDir(p), 0755); !made) return made;
      // A remote from an earlier run is kept with whatever was pushed to it; only missing ones are
      // seeded.
      if (core::isDirectory(s.remote(p))) continue;
      if (auto seeded = seedRemote(s.remote(p), p, core::joinPath(o.dataDir, "seed-" + p));
          !seeded) {
        return seeded;
      }
    }
    std::lock_guard lock(s.mu);
    if (auto loaded = s.load(); !loaded) return core::failWrap("load saved state", loaded.error());
  }

  s.routes();
  // Address reuse only, never port sharing: a second server on a port already served must fail
  // to bind rather than take every other connection.
  s.server.set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.server.set_keep_alive_max_count(100000);
  s.server.set_tcp_nodelay(true);
  // Port 0 asks the system for a free port, and s.port then holds the number actually chosen.
  if (o.port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else if (s.server.bind_to_port("127.0.0.1", o.port)) {
    s.port = o.port;
  } else {
    s.port = -1;
  }
  if (s.port <= 0) return core::fail(bindFailure(o.port));

  if (!o.modelOnly) {
    // Written after binding because the URL contains the real port, which is not known earlier
    // when port 0 was requested. The file holds the token, hence the 0700 folder and 0600 mode.
    OJson config = OJson::object();
    config["server"] = s.serverURL();
    config["token"] = o.token;
    config["gitea_url"] = s.serverURL();
    config["gitea_token"] = o.token;
    const std::string dir = core::joinPath(workerHome(), ".vntrl");
    if (auto made = core::makeDirs(dir, 0700); !made) return made;
    if (auto ok = core::writeFileAtomic(core::joinPath(dir, "config.json"),
                                        core::encodeIndented(config), 0600);
        !ok) {
      return ok;
    }
  }
  // Start() then waits until the server reports that it is running, so when it returns the server
  // is up and a Stop() right after it meets a running server.
  s.thread = std::make_unique<std::jthread>([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(1ms);
  if (!o.modelOnly) s.sweeper = std::make_unique<std::jthread>([&s] { s.sweep(); });
  return {};
}

void DevServer::Stop() {
  State& s = *state_;
  // Makes a second call, or one after a failed Start(), do nothing; the destructor relies on this.
  if (!s.thread) return;
  {
    std::lock_guard lock(s.mu);
    // Set under mu so that a stream cannot check the flag, find it false and then miss the
    // wake-up. mu is released before the joins below, since the threads being joined may need it.
    s.stopping = true;
    s.cv.notify_all();
  }
  // Must come before the reset, which joins the sweeper thread; without the cancel its loop would
  // not end and the join would hang.
  s.sweepStop.Cancel();
  s.sweeper.reset();
  // Makes listen_after_bind() return, so that the reset on the next line can join the listener
  // thread.
  s.server.stop();
  s.thread.reset();
}

// Meaningful only after a successful Start(), since the port is not known before.
std::string DevServer::url() const { return state_->serverURL(); }
int DevServer::port() const { return state_->port; }
// Lies under the data folder, which Start() turns into an absolute path. Start() writes the
// worker's config file here.
std::string DevServer::workerHome() const {
  return core::joinPath(state_->options.dataDir, "home");
}
std::string DevServer::remotePath(const std::string& project) const {
  return state_->remote(project);
}

// Locks internally and may be called from any thread once Start() has succeeded.
std::int64_t DevServer::AddTask(const NewTask& task) { return state_->addTask(task); }

}  // namespace vexa::devserver
