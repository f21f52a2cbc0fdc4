#include "cli/entry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>
#include <variant>

#include "api/client.h"
#include "api/client_errors.h"
#include "browser/browser.h"
#include "browser/executor.h"
#include "cli/first_run.h"
#include "cli/interrupt.h"
#include "cli/operator_commands.h"
#include "core/build_info.h"
#include "core/console.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/signals.h"
#include "core/text.h"
#include "core/url.h"
#include "setup/engine_detection.h"
#include "setup/service.h"
#include "setup/setup_server.h"
#include "setup/tray.h"
#include "setup/updater.h"
#include "worker/cluster.h"
#include "worker/metrics.h"

namespace vexa::cli {

using namespace std::chrono_literals;

namespace {

struct UsageLine {
  const char* form;
  const char* comment;
};

constexpr UsageLine kCommands[] = {
    {"vexa", "first run: setup + install service"},
    {"", "after: show status if service running"},
    {"vexa setup [--server URL]", "open the setup page: sign-in, engines"},
    {"vexa providers [--json]", "list detected providers"},
    {"vexa status", "show connection, queue, providers"},
    {"vexa review", "show pending MH (manual handling) items"},
    {"vexa logs [--limit N]", "show recent activity log entries"},
    {"vexa queue", "show all queued and running tasks"},
    {"vexa cancel <task-id>", "cancel a queued or running task"},
    {"vexa run [flags] \"title\"", "create a task and wait for its result"},
    {"vexa login <provider>", "re-authenticate specific provider"},
    {"vexa install", "register as background service"},
    {"vexa uninstall", "remove background service"},
    {"vexa service status|start|stop|logs", "run or inspect the background service"},
    {"vexa autostart [enable|disable|status]", "manage login autostart (legacy)"},
    {"vexa doctor [--json]", "check what worker mode needs"},
    {"vexa completion bash|zsh|fish", "print a shell completion script"},
};

// The comment starts at the 40th character; longer command forms keep two blanks before it.
std::string commandLine(const UsageLine& line) {
  constexpr std::size_t kCommentColumn = 39;
  std::string out = "  ";
  out += line.form;
  if (out.size() + 2 > kCommentColumn) {
    out += "  ";
  } else {
    out.append(kCommentColumn - out.size(), ' ');
  }
  return out + "# " + line.comment + "\n";
}

std::string flagLine(const std::string& form, const std::string& description) {
  std::string padded = form;
  padded.append(padded.size() < 21 ? 21 - padded.size() : 2, ' ');
  return "  " + padded + description + "\n";
}

// The command word of a usage line ("status" of "vexa status"), or empty.
std::string_view commandWord(const UsageLine& line) {
  std::string_view form = line.form;
  if (!form.starts_with("vexa ")) return {};
  form.remove_prefix(5);
  return form.substr(0, form.find(' '));
}

}  // namespace

std::vector<std::string> commandNames() {
  std::vector<std::string> names{"help"};
  for (const auto& line : kCommands) {
    std::string_view word = commandWord(line);
    if (!word.empty() && std::find(names.begin(), names.end(), word) == names.end()) {
      names.emplace_back(word);
    }
  }
  return names;
}

std::string commandUsage(std::string_view name) {
  std::string out;
  for (const auto& line : kCommands) {
    if (commandWord(line) == name) out += commandLine(line);
  }
  return out;
}

std::string usageText() {
  std::string out = "Usage:\n";
  for (const auto& line : kCommands) out += commandLine(line);
  out += "\nFlags (service/worker mode):\n";
  out += flagLine("--server URL",
                  std::string("VT server URL (default ") + core::DefaultServerURL + ")");
  out += flagLine("--dc URL", "Visible Chrome CDP");
  out += flagLine("--hdc URL", "Headless Chrome CDP");
  out += flagLine("--api-key KEY", "VT API key (or VT_API_KEY env var)");
  out += flagLine("--no-update", "Disable background auto-update checks");
  out += flagLine("--worker", "Enable worker mode");
  out += flagLine("--max-workers N", "Maximum concurrent tasks (default 1)");
  out += flagLine("--browser-allow-file-urls", "Let browser tasks open file:// URLs");
  out += "\nRun \"vexa help <command>\" for a command's arguments, flags and examples.\n";
  return out;
}

namespace {

// The values of the fleet flags that the parser takes as text; "" when they are usable.
std::string checkWorkerFlags(const defaultFlags& f) {
  if (!f.logFormat.empty() && !core::parseLogFormat(f.logFormat)) {
    return "invalid value " + core::quote(f.logFormat) +
           " for flag --log-format: want text or json";
  }
  if (!f.exitWhenIdle.empty()) {
    auto d = core::parseDuration(f.exitWhenIdle);
    if (!d || *d <= core::Duration::zero()) {
      return "invalid value " + core::quote(f.exitWhenIdle) +
             " for flag --exit-when-idle: want a duration such as 30s or 5m";
    }
  }
  if (!f.metricsAddr.empty()) {
    if (auto addr = worker::parseMetricsAddr(f.metricsAddr); !addr) {
      return "invalid value " + core::quote(f.metricsAddr) +
             " for flag --metrics-addr: " + addr.error().message();
    }
  }
  return "";
}

}  // namespace

ParsedFlags parseDefaultFlags(const std::vector<std::string>& args, std::ostream& out) {
  ParsedFlags parsed;
  defaultFlags& f = parsed.flags;
  if (const char* key = std::getenv("VT_API_KEY")) f.apiKey = key;
  core::FlagSet fs("vexa");
  fs.String("server", &f.serverURL, "VT server URL");
  fs.String("dc", &f.dcURL, "Visible Chrome CDP (e.g. http://localhost:9222)");
  fs.String("hdc", &f.hdcURL, "Headless Chrome CDP (e.g. http://localhost:9223)");
  fs.String("api-key", &f.apiKey, "VT server API key (or VT_API_KEY env var)");
  fs.Bool("worker", &f.workerMode, "Worker mode — poll and execute tasks (default: on)");
  fs.Int("max-workers", &f.maxWorkers, "Maximum concurrent workers (used with --worker)");
  fs.Bool("no-update", &f.noUpdate, "Disable background auto-update checks");
  fs.Bool("browser-allow-file-urls", &f.browserAllowFileURLs,
          "Let browser tasks open file:// URLs (default: off)");
  f.logFormat = core::envText("VT_LOG_FORMAT");
  fs.String("log-format", &f.logFormat, "Worker output: text (default) or json");
  fs.String("metrics-addr", &f.metricsAddr, "Serve /metrics and /healthz on HOST:PORT");
  fs.Bool("once", &f.once, "Take one task, report it and exit");
  fs.String("exit-when-idle", &f.exitWhenIdle, "Exit after this long with no task");
  auto result = fs.Parse(args);
  if (result.outcome == core::FlagSet::Outcome::Ok) result.error = checkWorkerFlags(f);
  if (!result.error.empty()) result.outcome = core::FlagSet::Outcome::Error;
  switch (result.outcome) {
    case core::FlagSet::Outcome::Ok:
      break;
    case core::FlagSet::Outcome::Help:
      out << usageText() << std::flush;
      parsed.exit_status = 0;
      break;
    case core::FlagSet::Outcome::Error:
      out << result.error << "\n" << usageText() << std::flush;
      parsed.exit_status = 2;
      break;
  }
  return parsed;
}

std::string resolveServerURL(const defaultFlags& flags, const core::Config* config) {
  if (!flags.serverURL.empty()) return flags.serverURL;
  if (config != nullptr && !config->Server.empty()) return config->Server;
  return core::DefaultServerURL;
}

std::string resolveToken(const defaultFlags& flags, const core::Config* config) {
  if (!flags.apiKey.empty()) return flags.apiKey;
  return config != nullptr ? config->Token : std::string();
}

std::shared_ptr<api::Client> newServerClient(const std::string& serverURL,
                                             const std::string& token) {
  auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 30s});
  return std::make_shared<api::Client>(serverURL, token, std::move(http));
}

namespace {

// Step 1: hands over to the installed user service unless asked for the foreground worker.
// nullopt to go on in the foreground, else the exit status.
std::optional<int> handOverToService(const std::vector<std::string>& args) {
  bool worker_flag = false;
  for (const auto& a : args) worker_flag = worker_flag || a == "--worker";
  if (worker_flag || !setup::serviceIsInstalled()) return std::nullopt;
  if (setup::serviceIsRunning()) {
    core::consoleOut() << "Ventrel is running.\n" << std::flush;
    // Like every operator command, status reads the arguments after the first one.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    return runInterruptible([&](const core::Context& stop) {
      return runStatusCommand(
          rest, OperatorEnv{.out = core::consoleOut(), .err = core::consoleErr(), .stop = stop});
    });
  }
  core::consoleOut() << "Starting Ventrel service...\n" << std::flush;
  if (auto ok = setup::serviceRestart(); !ok) {
    core::consoleErr() << "Failed to start service: " << ok.error().message() << "\n"
                       << "Falling back to foreground mode.\n";
    return std::nullopt;
  }
  core::consoleOut() << "Ventrel started.\n";
  return 0;
}

struct serverLogin {
  std::string serverURL;
  std::string token;
};

// Steps 3-6: the server and token from the flags and configuration; without a token the setup
// assistant signs the user in. Either the login or the exit status.
std::variant<serverLogin, int> resolveLogin(const defaultFlags& flags) {
  auto config = core::LoadConfig();
  const core::Config* cfg = config ? &*config : nullptr;
  serverLogin login{resolveServerURL(flags, cfg), resolveToken(flags, cfg)};
  if (!login.token.empty()) return login;
  core::consoleOut() << "No authentication found. Opening setup UI...\n" << std::flush;
  auto setup_cfg = setup::RunSetupServer(login.serverURL, /*keepAlive=*/false);
  if (!setup_cfg) {
    core::consoleErr() << "Setup was not completed.\n";
    return 1;
  }
  login = {setup_cfg->Server, setup_cfg->Token};
  // With worker mode off, the user service takes over from here.
  if (auto status = firstRunServiceInstall(flags.workerMode, login.serverURL, core::consoleOut(),
                                           core::consoleErr())) {
    return *status;
  }
  return login;
}

// Step 8: one ping. A refused key ends the start, as no retry can mend it; an unreachable
// server ends worker mode and is retried in the background otherwise. nullopt to go on.
std::optional<int> checkServer(const api::Client& client, const std::string& serverURL,
                               bool workerMode) {
  auto ok = client.Ping();
  if (ok) {
    core::consoleOut() << "Connected to VT server at " << core::redactURL(serverURL) << "\n"
                       << std::flush;
    return std::nullopt;
  }
  if (api::isRefusedKey(ok.error())) {
    core::consoleErr() << "Error: server at " << core::redactURL(serverURL) << ": "
                       << ok.error().message() << "\n";
    return 1;
  }
  core::consoleErr() << "Warning: cannot reach server at " << core::redactURL(serverURL) << ": "
                     << ok.error().message() << "\n";
  if (workerMode) {
    core::consoleErr() << "Cannot start worker mode without server connection.\n";
    return 1;
  }
  core::consoleErr() << "Starting anyway — will retry in background.\n";
  return std::nullopt;
}

// Step 10: worker mode needs at least one engine to take tasks with. The cluster runs until
// root ends; the exit status when there is nothing to run.
// What the fleet flags add to the worker: its metrics, and how the loop may end on its own.
struct WorkerExtras {
  worker::WorkerMetrics* metrics = nullptr;
  std::function<void(int status)> onLoopExit;
};

std::variant<std::unique_ptr<worker::LocalCluster>, int> startWorker(
    const core::Context& root, std::shared_ptr<api::Client> client, const defaultFlags& flags,
    WorkerExtras extras) {
  core::consoleOut() << "vexa " << core::Version << " (" << core::CommitHash
                     << ") variant=headless\n"
                     << std::flush;
  std::vector<std::string> providers = setup::installedEngineNames(setup::DetectProviders(root));
  // A signal during detection ends its probes; the shutdown is already under way.
  if (root.Done()) return 0;
  if (providers.empty()) {
    core::consoleErr()
        << "Error: no runtime engines found (checked: opencode, llama.cpp, vllm, ollama).\n";
    return 1;
  }
  core::consoleOut() << "Detected engines: " << core::formatList(providers) << "\n" << std::flush;
  worker::LocalClusterOptions options;
  options.updateFromDownload = [](const core::Context& ctx, std::string_view url) {
    return setup::updateFromDownload(url, {.ctx = ctx});
  };
  options.metrics = extras.metrics;
  options.once = flags.once;
  if (!flags.exitWhenIdle.empty()) options.exitWhenIdle = *core::parseDuration(flags.exitWhenIdle);
  options.onLoopExit = std::move(extras.onLoopExit);
  auto cluster =
      worker::NewLocalCluster(std::move(client), static_cast<std::int32_t>(flags.maxWorkers),
                              std::move(providers), flags.noUpdate, std::move(options));
  core::registerSecret(cluster->giteaAccessToken());
  cluster->RunBackground(root);
  return cluster;
}

// Step 11: a browser at url, or none when no url is given or it does not connect (with the
// warning and the reason).
std::unique_ptr<browser::Browser> connectBrowser(const core::Context& root, const std::string& url,
                                                 std::string_view warning,
                                                 const defaultFlags& flags) {
  if (url.empty()) return nullptr;
  auto b = std::make_unique<browser::Browser>(
      url, browser::BrowserOptions{.files_dir = browser::browserDir(),
                                   .allow_file_urls = flags.browserAllowFileURLs});
  if (auto ok = b->Connect(root); !ok) {
    core::consoleErr() << warning << core::escapeControls(ok.error().message()) << "\n"
                       << std::flush;
    return nullptr;
  }
  return b;
}

// Steps 11-13: the optional browsers and their task executor, then the tray until told to
// stop; the executor stops before its browsers are closed.
void runBrowsersAndTray(core::Context& root, const std::shared_ptr<api::Client>& client,
                        const defaultFlags& flags) {
  std::unique_ptr<browser::Browser> dc =
      connectBrowser(root, flags.dcURL, "Warning: DC (visible) Chrome connection failed: ", flags);
  std::unique_ptr<browser::Browser> hdc = connectBrowser(
      root, flags.hdcURL, "Warning: HDC (headless) Chrome connection failed: ", flags);
  // The browser task executor runs on its own thread until root ends.
  std::unique_ptr<browser::BrowserExecutor> executor;
  std::jthread executor_thread;
  if (dc || hdc) {
    executor = std::make_unique<browser::BrowserExecutor>(client, dc.get(), hdc.get(), 500ms);
    executor_thread = std::jthread([&executor, root] { executor->Run(root); });
  }
  setup::Tray tray(client.get());
  tray.Run(root, core::consoleOut());
  root.Cancel();
  if (executor_thread.joinable()) executor_thread.join();
  if (dc) dc->Close();
  if (hdc) hdc->Close();
}

}  // namespace

int runDefaultMode(const std::vector<std::string>& args) {
  if (auto status = handOverToService(args)) return *status;

  // 2. Flags.
  auto parsed = parseDefaultFlags(args, core::consoleOut());
  if (parsed.exit_status) return *parsed.exit_status;
  const defaultFlags& flags = parsed.flags;
  const bool json_log = core::parseLogFormat(flags.logFormat) == core::LogFormat::Json;
  if (json_log) core::setLogFormat(core::LogFormat::Json);
  auto login = resolveLogin(flags);
  if (const int* status = std::get_if<int>(&login)) return *status;
  const auto& [serverURL, token] = std::get<serverLogin>(login);
  core::registerSecret(token);

  // 7. The one shared client.
  auto client = newServerClient(serverURL, token);
  if (auto status = checkServer(*client, serverURL, flags.workerMode)) return *status;

  // 9. Root context and signal watcher. Everything below, the tray included, waits on root,
  // which the watcher cancels only after the shutdown line is out.
  core::Context root;
  ShutdownWatcherOptions watcher_options;
  if (json_log) {
    watcher_options.print = [](std::string_view text) {
      (void)core::writeAll(STDOUT_FILENO, core::formatConsoleText(core::ConsoleStream::Out, text));
    };
  }
  ShutdownWatcher watcher(root, core::shutdownSignalContext(), std::move(watcher_options));
  // The metrics outlive the cluster that counts into them.
  std::unique_ptr<worker::WorkerMetrics> metrics;
  std::unique_ptr<worker::MetricsServer> metrics_server;
  if (flags.workerMode && !flags.metricsAddr.empty()) {
    metrics = std::make_unique<worker::WorkerMetrics>();
    auto served = worker::MetricsServer::Start(flags.metricsAddr, *metrics);
    if (!served) {
      core::consoleErr() << "Error: metrics server: " << served.error().message() << "\n";
      return 1;
    }
    metrics_server = std::move(*served);
    core::consoleOut() << "Metrics: serving /metrics and /healthz on port "
                       << metrics_server->port() << "\n"
                       << std::flush;
  }
  // Set by the loop when --once or --exit-when-idle ends it.
  std::atomic<int> loop_status{0};
  // Declared after the watcher, so it is destroyed first: the loop drains its tasks while the
  // watcher's 5-second bound still holds.
  std::unique_ptr<worker::LocalCluster> cluster;
  if (flags.workerMode) {
    WorkerExtras extras{.metrics = metrics.get(), .onLoopExit = [&loop_status, root](int status) {
                          loop_status = status;
                          root.Cancel();
                        }};
    auto started = startWorker(root, client, flags, std::move(extras));
    if (const int* status = std::get_if<int>(&started)) return *status;
    cluster = std::move(std::get<std::unique_ptr<worker::LocalCluster>>(started));
  }
  runBrowsersAndTray(root, client, flags);
  cluster.reset();  // joins the loop, which has set loop_status if it ended on its own
  return loop_status.load();
}

}  // namespace vexa::cli
