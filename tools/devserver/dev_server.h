// A development stand-in for the coordination server, for trying the worker on one machine and
// for the whole-program tests. It is not the coordination server: it keeps one queue in memory
// (saved to its data folder after every change, so a restart keeps it), answers the worker,
// operator and browser-task endpoints the client calls (and GET /api/clients, the clients heard
// from lately), streams task events, hosts each project's git remote as a bare repository in
// the data folder, records pull requests through a Gitea-style endpoint, and refuses every /api
// request without its static token (401). It listens on 127.0.0.1 only. With `model` it also
// answers as a scripted chat model under /v1.
//   DevServer server({.dataDir = "/tmp/try", .token = "t", .port = 0});
//   if (auto ok = server.Start(); !ok) ...
//   server.AddTask({.title = "Add a greeting"});
//   ... server.Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vexa::devserver {

struct DevServerOptions {
  std::string dataDir;  // created when missing; holds state, remotes, home
  std::string token;    // the static API token
  int port = 0;         // 0: a free port
  std::vector<std::string> projects = {"demo"};
  bool model = false;        // also answer as the scripted chat model under /v1
  bool modelOnly = false;    // answer only as the scripted chat model
  bool logRequests = false;  // print one line per request
  // A request whose body is larger is refused (413) before any of its body is read, and before
  // its token is looked at.
  std::size_t maxBodyBytes = std::size_t{32} << 20;
  // GET /api/clients lists the clients whose last heartbeat is younger than this: a worker
  // sends one a minute, so two missed ones and some slack.
  std::chrono::milliseconds clientLiveness = std::chrono::seconds(150);
  // A running task whose worker has not been heard from (the dequeue, its registration, a
  // heartbeat) for this long goes back to the queue. Its old worker is told to cancel on its
  // next heartbeat, and a report for a task that is not running is refused (409).
  core::Duration requeueAfter = std::chrono::minutes(2);
  core::Clock* clock = nullptr;  // times the silence of workers; null: the steady clock
};

struct NewTask {
  std::string title;
  std::string description;
  std::string stage = "code";
  std::string project;    // empty or unknown: the first project
  std::string gitBranch;  // the branch a review looks at
  std::int64_t priority = 0;
};

// Reads a task from a JSON object with the members of the create-json body: `title`
// (required), `description`, `stage` (code, plan or review; default code), `project_id`,
// `git_branch`, `priority`.
[[nodiscard]] core::Result<NewTask> parseNewTask(std::string_view json);

class DevServer {
 public:
  explicit DevServer(DevServerOptions options);
  ~DevServer();  // stops the server
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Prepares the data folder (remotes seeded with one commit, a worker home whose
  // configuration names this server), loads the saved queue, binds and starts serving on a
  // thread of its own. Errors: a data folder inside a git work tree, git failures, a port in
  // use.
  [[nodiscard]] core::Result<void> Start();
  // Ends event streams and stops serving; waits for the server thread.
  void Stop();

  [[nodiscard]] std::string url() const;  // http://127.0.0.1:PORT
  [[nodiscard]] int port() const;
  // A home folder whose ~/.vntrl/config.json names this server, its token and its Gitea
  // endpoint, for a worker started with HOME set to it.
  [[nodiscard]] std::string workerHome() const;
  // The bare repository that is the git remote of a project.
  [[nodiscard]] std::string remotePath(const std::string& project) const;

  // Queues a task, announces it on the event stream and gives its id.
  std::int64_t AddTask(const NewTask& task);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vexa::devserver
