// vexa-devserver: a development aid that stands in for the coordination server on one
// machine, so the worker can be tried (and tested) without one. See dev_server.h.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/signals.h"
#include "core/text.h"
#include "tools/devserver/dev_server.h"
#include "tools/devserver/opencode_home.h"

namespace {

using vexa::core::printErr;
using vexa::core::printOut;

constexpr const char* kAbout =
    "vexa-devserver is a development aid for trying vexa on one machine and for its tests.\n"
    "It is NOT the coordination server: it keeps a small queue in a local folder, hosts each\n"
    "project's git remote as a bare repository there, records pull requests, and listens on\n"
    "127.0.0.1 only. Every /api request must carry its API token in X-API-Key.\n";

std::string randomToken() {
  unsigned char bytes[12] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }
  std::string out = "dev-";
  for (unsigned char b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Queues a task for each line read on standard input until it ends or stop is cancelled: a
// JSON object like the create-json body (title, description, stage, project_id, git_branch,
// priority), or a plain title. Polls so that a signal is noticed while no input comes.
void readTasks(vexa::devserver::DevServer& server, const vexa::core::Context& stop) {
  std::string pending;
  char buf[4096];
  while (!stop.Done()) {
    pollfd pfd{.fd = 0, .events = POLLIN, .revents = 0};
    int ready = ::poll(&pfd, 1, 200);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = vexa::core::trim(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (line.empty()) continue;
      auto task = line.starts_with("{") ? vexa::devserver::parseNewTask(line)
                                        : vexa::core::Result<vexa::devserver::NewTask>(
                                              vexa::devserver::NewTask{.title = line});
      if (!task) {
        printErr("vexa-devserver: " + task.error().message() + "\n");
        continue;
      }
      server.AddTask(*task);
    }
  }
}

// What the command line asks for beyond the server's own options.
struct Options {
  vexa::devserver::DevServerOptions server;
  std::string task;
  bool readStdin = false;
  bool opencode = false;
  bool opencodeOverwrite = false;
};

// Reads the flags into Options. On help or a usage error prints what the user should see and
// returns the exit code instead (0 for help, 2 for a usage error).
std::expected<Options, int> parseFlags(const std::vector<std::string>& args) {
  Options opts;
  vexa::devserver::DevServerOptions& options = opts.server;
  std::string projects = "demo";
  std::string requeue_after = "2m";
  std::int64_t port = 9000;
  vexa::core::FlagSet fs("vexa-devserver");
  fs.String("data", &options.dataDir,
            "folder for the queue, the project remotes and a worker home (default: a new "
            "temporary folder)");
  fs.String("token", &options.token, "the API token clients must send (default: a random one)");
  fs.Int("port", &port, "port on 127.0.0.1 (0: a free one)");
  fs.String("projects", &projects, "comma-separated project names");
  fs.Bool("model", &options.model, "also answer as a scripted chat model under /v1");
  fs.Bool("model-only", &options.modelOnly, "answer only as the scripted chat model");
  fs.Bool("opencode", &opts.opencode,
          "also serve the scripted model and give the worker home an OpenCode configuration "
          "naming it (an existing one is kept)");
  fs.Bool("opencode-overwrite", &opts.opencodeOverwrite,
          "like --opencode, replacing an OpenCode configuration already in the worker home");
  fs.String("task", &opts.task, "queue a coding task with this title at start");
  fs.Bool("stdin", &opts.readStdin,
          "queue a task for each line read on standard input (a title or a JSON object)");
  fs.Bool("log-requests", &options.logRequests, "print a line for every request");
  fs.String("requeue-after", &requeue_after,
            "put a running task back into the queue when its worker has been silent this long",
            "duration");
  auto parsed = fs.Parse(args);
  if (parsed.outcome == vexa::core::FlagSet::Outcome::Help) {
    printOut(std::string(kAbout) + "\n" + fs.DefaultUsage());
    return std::unexpected(0);
  }
  if (parsed.outcome == vexa::core::FlagSet::Outcome::Error || !fs.Args().empty()) {
    printErr((parsed.error.empty() ? "unexpected argument " + fs.Args().front() : parsed.error) +
             "\n" + fs.DefaultUsage());
    return std::unexpected(2);
  }
  auto requeue = vexa::core::parseDuration(requeue_after);
  if (!requeue || *requeue <= std::chrono::nanoseconds::zero()) {
    printErr("invalid value " + vexa::core::quote(requeue_after) +
             " for flag -requeue-after: want a duration like 2m or 120s\n" + fs.DefaultUsage());
    return std::unexpected(2);
  }
  options.requeueAfter = *requeue;
  options.port = static_cast<int>(port);
  opts.opencode = opts.opencode || opts.opencodeOverwrite;
  if (opts.opencode && options.modelOnly) {
    printErr("--opencode prepares the worker home, which --model-only has none of\n");
    return std::unexpected(2);
  }
  options.model = options.model || opts.opencode;
  options.projects.clear();
  for (auto& p : vexa::core::split(projects, ",")) {
    if (!vexa::core::trim(p).empty()) options.projects.push_back(vexa::core::trim(p));
  }
  return opts;
}

// Gives a queue server a random token and a new temporary data folder where the flags named
// none. Prints why and returns false when the folder cannot be made.
bool fillDefaults(vexa::devserver::DevServerOptions& options) {
  if (options.modelOnly) return true;
  if (options.token.empty()) options.token = randomToken();
  if (options.dataDir.empty()) {
    auto dir = vexa::core::makeTempDir("vexa-devserver-");
    if (!dir) {
      printErr("vexa-devserver: " + dir.error().message() + "\n");
      return false;
    }
    options.dataDir = *dir;
  }
  return true;
}

// Prints where the started server listens and what it holds, and prepares the worker home's
// OpenCode configuration when asked. Prints why and returns false when that fails.
bool announce(vexa::devserver::DevServer& server, const Options& opts) {
  const vexa::devserver::DevServerOptions& options = opts.server;
  const std::string url = server.url();
  printOut("vexa-devserver: a development aid, not the coordination server\n");
  if (options.modelOnly) {
    printOut("vexa-devserver: scripted model at " + url + "/v1\n");
    return true;
  }
  printOut("vexa-devserver: listening on " + url + "\n");
  printOut("vexa-devserver: API token " + options.token + "\n");
  printOut("vexa-devserver: data folder " + options.dataDir + "\n");
  for (const auto& p : options.projects) {
    printOut("vexa-devserver: project " + p + ", git remote " + server.remotePath(p) + "\n");
  }
  printOut("vexa-devserver: worker home " + server.workerHome() +
           " (its .vntrl/config.json names this server and token)\n");
  if (options.model) printOut("vexa-devserver: scripted model at " + url + "/v1\n");
  if (opts.opencode) {
    auto home = vexa::devserver::prepareOpenCodeHome(server.workerHome(), url + "/v1",
                                                     opts.opencodeOverwrite);
    if (!home) {
      printErr("vexa-devserver: " + home.error().message() + "\n");
      return false;
    }
    for (const auto& line : home->lines) printOut("vexa-devserver: " + line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::core::blockShutdownSignals();
  auto opts = parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return opts.error();
  if (!fillDefaults(opts->server)) return 1;

  vexa::devserver::DevServer server(opts->server);
  if (auto ok = server.Start(); !ok) {
    printErr("vexa-devserver: " + ok.error().message() + "\n");
    return 1;
  }
  if (!announce(server, *opts)) return 1;
  if (!opts->task.empty()) server.AddTask({.title = opts->task});

  vexa::core::Context stop = vexa::core::shutdownSignalContext();
  if (opts->readStdin && !opts->server.modelOnly) readTasks(server, stop);
  stop.Wait();
  printOut("vexa-devserver: stopping\n");
  server.Stop();
  return 0;
}
