/*
 * Probes what worker mode depends on and reports each finding with a fix, as text or JSON.
 * runDoctor parses the flags, resolves server and key and calls runDoctorChecks, which fills unset
 * options with real probes and runs most checks on parallel threads under one shared deadline. A
 * check's result is a DoctorCheck: Fail marks a problem and makes the exit status 1, Warn does
 * not. Engines only warn one by one; enginesCheck turns the lack of a usable one into a failure.
 * The threads share the options and the context, but write to separate results that are read after
 * the join.
 */
#include "cli/doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "api/client.h"
#include "bridge/kernel_ipc.h"
#include "core/beneath.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/http.h"
#include "core/json.h"
#include "core/signals.h"
#include "core/text.h"
#include "core/url.h"
#include "engines/local_llm/served_config.h"
#include "setup/autostart.h"
#include "setup/engine_detection.h"
#include "setup/engine_install.h"
#include "setup/service.h"

namespace vexa::cli {

namespace {

using core::Context;

// -1, the unset value, means the effective user of this process.
uid_t effectiveOr(uid_t uid) { return uid == static_cast<uid_t>(-1) ? ::geteuid() : uid; }

// Looking the program up first turns a missing one into an error result before any process is
// started.
core::Result<core::ProcessResult> runOnPath(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  if (auto found = core::lookPath(program); !found) return std::unexpected(found.error());
  return core::runProcess(ctx, core::Command{.program = program, .args = args});
}

core::Result<std::uint64_t> statvfsFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(core::errnoError(path, errno));
  // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills only the functions left empty, so a caller can replace single probes. runProgram has to be
// set before serviceRunning, whose default keeps a copy of it; a replaced runProgram therefore
// also answers the systemctl query.
DoctorOptions withDefaults(DoctorOptions o) {
  if (!o.runProgram) o.runProgram = runOnPath;
  if (!o.probeServed) {
    o.probeServed = [budget = o.budget](std::string_view provider, const Context& ctx) {
      return engines::local_llm::detectServedLLM(provider, ctx, budget);
    };
  }
  if (!o.openat2Supported) o.openat2Supported = core::openat2Supported;
  if (!o.serviceInstalled) o.serviceInstalled = setup::serviceIsInstalled;
  if (!o.serviceRunning) {
    o.serviceRunning = [run = o.runProgram](const Context& ctx) {
      // systemctl has to exit with 0 and print exactly "active"; an error or another state counts
      // as not running.
      auto res = run(ctx, "systemctl", {"--user", "is-active", "vexa.service"});
      return res && res->ok() && core::trim(res->output) == "active";
    };
  }
  if (!o.autostartEnabled) o.autostartEnabled = [] { return setup::autostartStatus().enabled; };
  if (!o.freeBytes) o.freeBytes = statvfsFree;
  return o;
}

DoctorCheck ok(std::string name, std::string detail) {
  return {std::move(name), CheckState::Ok, std::move(detail), ""};
}
DoctorCheck failed(std::string name, std::string detail, std::string fix) {
  return {std::move(name), CheckState::Fail, std::move(detail), std::move(fix)};
}
DoctorCheck warned(std::string name, std::string detail, std::string fix) {
  return {std::move(name), CheckState::Warn, std::move(detail), std::move(fix)};
}

std::string firstLine(std::string_view text) { return core::trim(text.substr(0, text.find('\n'))); }

// Why a program probe gave no usable answer; empty when it exited 0.
std::string programFailure(const core::Result<core::ProcessResult>& res, const Context& ctx,
                           std::string_view command, const DoctorOptions& o) {
  if (!res) return core::escapeControls(res.error().message());
  // Looked at before the exit status: once the deadline has passed, the answer is reported as late
  // even if the program exited with 0.
  if (res->cancelled || ctx.Done()) {
    return std::string(command) + ": no answer within " + core::formatDuration(o.budget);
  }
  if (res->ok()) return "";
  // The first output line is added as detail. Program output may hold terminal control characters,
  // hence the escaping.
  std::string why = std::string(command) + ": " + res->error().message();
  if (std::string line = firstLine(res->output); !line.empty()) why += ": " + line;
  return core::escapeControls(why);
}

// A missing or failing tool is a Fail, unlike an engine, which another can replace. An empty text
// from programFailure means that res holds a result, so the dereference at the end is valid.
DoctorCheck toolCheck(const std::string& program, std::string fix, const Context& ctx,
                      const DoctorOptions& o) {
  auto res = o.runProgram(ctx, program, {"--version"});
  if (std::string why = programFailure(res, ctx, program + " --version", o); !why.empty()) {
    return failed(program, why, std::move(fix));
  }
  return ok(program, program + " " + setup::parseVersion(firstLine(res->output)));
}

DoctorCheck openCodeCheck(const Context& ctx, const DoctorOptions& o) {
  auto res = o.runProgram(ctx, "opencode", {"--version"});
  if (std::string why = programFailure(res, ctx, "opencode --version", o); !why.empty()) {
    return warned("engine.opencode", why, "vexa setup opencode");
  }
  return ok("engine.opencode", "opencode " + setup::parseVersion(core::trim(res->output)));
}

DoctorCheck ollamaCheck(const Context& ctx, const DoctorOptions& o) {
  auto res = o.runProgram(ctx, "ollama", {"list"});
  // No result means ollama could not be run, so the fix is its setup; a run that failed or came
  // late points at its server, so the fix is to start that.
  if (!res) return warned("engine.ollama", res.error().message(), "vexa setup ollama");
  if (std::string why = programFailure(res, ctx, "ollama list", o); !why.empty()) {
    return warned("engine.ollama", why, "ollama serve");
  }
  auto models = setup::parseOllamaModels(res->output);
  if (models.empty()) {
    return warned("engine.ollama", "ollama runs but has no models",
                  std::string("ollama pull ") + setup::kOllamaDefaultModel);
  }
  return ok("engine.ollama", "ollama models: " + core::escapeControls(core::join(models, ", ")));
}

DoctorCheck servedCheck(const std::string& provider, const Context& ctx, const DoctorOptions& o) {
  const std::string name = "engine." + provider;
  engines::ProviderStatus s = o.probeServed(provider, ctx);
  const std::string at = provider + " at " + core::redactURL(s.ProbeURL);
  const std::string variable = provider == "vllm" ? "VT_VLLM_BASE_URL" : "VT_LLAMA_CPP_BASE_URL";
  if (!s.Installed) {
    std::string why = core::redactURL(s.ProbeError);
    const std::string_view kind = transportFailureKind(core::Error(s.ProbeError));
    // The later tests win: after the deadline, an error text that says the connection was refused
    // still reads "connection refused".
    if (ctx.Done() || kind == "timeout") why = "no answer within " + core::formatDuration(o.budget);
    if (kind == "refused") why = "connection refused";
    if (kind == "DNS") why = "host name not found (DNS)";
    return warned(name, at + ": " + core::escapeControls(why),
                  "start the server, or set " + variable + " to its address");
  }
  if (s.Models.empty()) return warned(name, at + ": serves no models", "load a model in it");
  return ok(name, at + ": models " + core::escapeControls(core::join(s.Models, ", ")));
}

// Worker mode needs one engine it can take tasks with.
DoctorCheck enginesCheck(const std::vector<DoctorCheck>& engines) {
  std::vector<std::string> usable;
  for (const auto& e : engines) {
    // Takes "vllm" from "engine.vllm" by cutting 7 characters. The engine checks have to keep that
    // prefix in their names: a shorter name would make substr throw.
    if (e.state == CheckState::Ok)
      usable.push_back(e.name.substr(std::string_view("engine.").size()));
  }
  if (usable.empty()) {
    return failed("engines", "no usable engine (checked: opencode, llama.cpp, vllm, ollama)",
                  "vexa setup");
  }
  return ok("engines", "usable: " + core::formatList(usable));
}

}  // namespace

// Sorts a transport error into timeout, DNS, refused, TLS or network. The kind of the error is
// tried first, then its text, in an order that matters: "Failed to connect to SSL-host" is
// "refused", as the connect texts come before the search for "SSL". The matches are case-sensitive
// and depend on libcurl's wording; an unmatched text ends as "network". The returned views point
// at literals and stay valid.
std::string_view transportFailureKind(const core::Error& err) {
  if (core::isKind(err, core::ErrorKind::Timeout) || core::isKind(err, core::ErrorKind::Cancelled))
    return "timeout";
  // The transport reports libcurl's reason only as text.
  const std::string& m = err.message();
  if (m.find("Could not resolve host") != std::string::npos) return "DNS";
  if (m.find("Failed to connect") != std::string::npos ||
      m.find("Connection refused") != std::string::npos ||
      m.find("Couldn't connect") != std::string::npos) {
    return "refused";
  }
  for (std::string_view tls : {"SSL", "TLS", "certificate"}) {
    if (m.find(tls) != std::string::npos) return "TLS";
  }
  return "network";
}

namespace {

// The two findings of one request; key is a Warn whenever the request could not judge it.
struct ServerChecks {
  DoctorCheck server, key;
};

constexpr std::string_view kServerFix =
    "pass --server URL, or set \"server\" in ~/.vntrl/config.json";

ServerChecks unreached(const std::string& shown_url, const core::Error& err,
                       const DoctorOptions& o) {
  // A Warn, so that one unreachable server counts as one problem and not two.
  DoctorCheck key = warned("api_key", "not checked: the server was not reached", "");
  const std::string_view kind = transportFailureKind(err);
  const std::string reason = core::escapeControls(err.message());
  if (kind == "DNS") {
    return {failed("server", shown_url + ": host name not found (DNS)",
                   "correct the host name: " + std::string(kServerFix)),
            key};
  }
  if (kind == "refused") {
    return {failed("server", shown_url + ": connection refused",
                   "start the server, or correct the address: " + std::string(kServerFix)),
            key};
  }
  if (kind == "TLS") {
    return {failed("server", shown_url + ": TLS failed: " + reason,
                   "check the server's certificate and the system's CA certificates"),
            key};
  }
  if (kind == "timeout") {
    return {failed("server", shown_url + ": no answer within " + core::formatDuration(o.budget),
                   "check that the server runs and that this machine reaches it"),
            key};
  }
  return {failed("server", shown_url + ": " + reason, std::string(kServerFix)), key};
}

// One request tells the server's reachability and the key's acceptance apart.
ServerChecks serverChecks(std::string url, const std::string& api_key, const Context& ctx,
                          const DoctorOptions& o) {
  while (url.ends_with('/')) url.pop_back();
  // The trailing slashes are gone by now, so the path appended below follows a single slash. The
  // request uses url as given, while messages show the redacted form.
  const std::string shown_url = core::escapeControls(core::redactURL(url));
  if (auto valid = core::HttpClient::ValidateURL(url); !valid) {
    return {failed("server", shown_url + ": bad URL: " + valid.error().message(),
                   std::string(kServerFix)),
            warned("api_key", "not checked: the server was not reached", "")};
  }
  core::HttpClient http({.timeout = o.budget, .connect_timeout = o.budget});
  core::HttpRequest req{.method = "GET", .url = url + "/api/queue/depth"};
  if (!api_key.empty()) req.headers.emplace_back("X-API-Key", api_key);
  auto resp = http.Do(ctx, req);
  if (!resp) return unreached(shown_url, resp.error(), o);
  const int status = resp->status;
  // A 5xx says nothing about the key, so this comes before the key is judged.
  if (status >= 500) {
    return {failed("server",
                   shown_url + ": server error: " +
                       core::escapeControls(api::httpStatusError(*resp).message()),
                   "see the server's logs"),
            warned("api_key", "not checked: the server failed", "")};
  }
  DoctorCheck server = ok("server", shown_url + ": reachable");
  if (api_key.empty()) {
    return {server,
            failed("api_key", "no API key", "vexa setup, or pass --api-key or set VT_API_KEY")};
  }
  if (status == 200) return {server, ok("api_key", "accepted")};
  // 401 and 403 prove that a server answered, so the server passes and only the key fails.
  if (status == 401 || status == 403) {
    return {server, failed("api_key", core::escapeControls(api::httpStatusError(*resp).message()),
                           "vexa setup signs in again")};
  }
  // Reached by a status such as 404 when a key was sent: something answers, but not as this API
  // does, so the server fails and the key stays unjudged.
  return {failed("server",
                 shown_url + ": not a VT server: " +
                     core::escapeControls(api::httpStatusError(*resp).message()),
                 std::string(kServerFix)),
          warned("api_key", "not checked: the server did not answer as a VT server", "")};
}

// The directory the worker's kernel socket goes in, and a socket bound there and removed.
DoctorCheck socketCheck(const DoctorOptions& o) {
  const std::string dir = o.socketDir.empty() ? bridge::kernelIPCSocketDir() : o.socketDir;
  const uid_t owner = effectiveOr(o.socketOwner);
  auto server = bridge::newKernelIPCServer({.dir = dir, .owner_uid = owner, .peer_uid = owner});
  if (!server) {
    struct stat st {};
    // lstat does not follow a link, so a link in place of the directory is not S_ISDIR and gets
    // the removal fix.
    const bool exists = ::lstat(dir.c_str(), &st) == 0;
    std::string fix = "rm -r " + dir + " (it is made again)";
    // Only a directory the expected user owns is offered chmod. The test for a missing one comes
    // last and overrides both, as there is nothing to repair.
    if (exists && S_ISDIR(st.st_mode) && st.st_uid == owner) fix = "chmod 700 " + dir;
    if (!exists) fix = "set TMPDIR or XDG_RUNTIME_DIR to a directory you own";
    return failed("socket_dir", core::escapeControls(server.error().message()), fix);
  }
  (void)(*server)->close();
  struct stat st {};
  (void)::lstat(dir.c_str(), &st);
  // 07777 drops the file type from the mode: 040700 prints as 0700.
  return ok("socket_dir", fmt::format("{} (owner uid {}, mode {:04o}): test bind ok", dir,
                                      st.st_uid, st.st_mode & 07777));
}

std::string formatGiB(std::uint64_t bytes) {
  // Divides by 2^30: 1610612736 bytes print as "1.5 GiB".
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1u << 30));
}

// Reports the first problem met, in the order existence, kind, owner, mode, configuration file,
// free space. st is reused for the configuration file, so every test of the directory's own fields
// has to come before that.
DoctorCheck vntrlCheck(const DoctorOptions& o) {
  const std::string dir = o.vntrlDir.empty() ? core::configDir() : o.vntrlDir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing directory is the state before setup and only warns; errno is read before another
    // call can change it.
    if (errno == ENOENT) return warned("vntrl_dir", dir + " does not exist yet", "vexa setup");
    return failed("vntrl_dir", core::errnoError(dir, errno).message(), "chmod 700 " + dir);
  }
  if (!S_ISDIR(st.st_mode)) return failed("vntrl_dir", dir + " is not a directory", "rm " + dir);
  if (st.st_uid != ::geteuid()) {
    return failed("vntrl_dir", fmt::format("{} is owned by uid {}", dir, st.st_uid),
                  "chown -R $(id -u) " + dir);
  }
  // Masking with 0077 leaves the group and other bits: 0750 gives 0050 and fails, 0700 gives 0.
  // access then catches an owner who lacks a right, such as an ordinary user with a 0500
  // directory.
  if ((st.st_mode & 0077) != 0 || ::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return failed("vntrl_dir",
                  fmt::format("{} has mode {:04o}, want 0700", dir, st.st_mode & 07777),
                  "chmod 700 " + dir);
  }
  // The token lives there.
  const std::string config = core::joinPath(dir, "config.json");
  // A missing config.json is no problem here. lstat examines the entry itself, not a link's
  // target.
  if (::lstat(config.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
    return failed("vntrl_dir",
                  fmt::format("{} has mode {:04o}, want 0600", config, st.st_mode & 07777),
                  "chmod 600 " + config);
  }
  auto free = o.freeBytes(dir);
  // Unknown free space is no proof of a shortage, so it only warns.
  if (!free) return warned("vntrl_dir", free.error().message(), "");
  if (*free < o.minFreeBytes) {
    return failed(
        "vntrl_dir",
        fmt::format("{} has {} free, want {}", dir, formatGiB(*free), formatGiB(o.minFreeBytes)),
        "free space on the disk that holds " + dir);
  }
  return ok("vntrl_dir", fmt::format("{} (mode 0700): {} free", dir, formatGiB(*free)));
}

DoctorCheck openat2Check(const DoctorOptions& o) {
  if (o.openat2Supported()) return ok("openat2", "openat2 with RESOLVE_BENEATH available");
  return warned("openat2",
                "openat2 with RESOLVE_BENEATH unavailable: the coder refuses every symbolic link",
                "run on Linux 5.6 or later");
}

DoctorCheck serviceCheck(const Context& ctx, const DoctorOptions& o) {
  if (!o.serviceInstalled()) return warned("service", "vexa.service not installed", "vexa install");
  if (!o.serviceRunning(ctx)) {
    return warned("service", "vexa.service installed, not running", "vexa service start");
  }
  return ok("service", "vexa.service installed and running");
}

DoctorCheck autostartCheck(const DoctorOptions& o) {
  if (o.autostartEnabled()) return ok("autostart", "enabled");
  return warned("autostart", "not enabled", "vexa autostart enable");
}

}  // namespace

// The functions in the options are called from several threads at once and have to allow it:
// runProgram alone serves git, rg, opencode, ollama and, by default, systemctl. An exception that
// leaves one of the threads ends the process.
std::vector<DoctorCheck> runDoctorChecks(const std::string& serverURL, const std::string& apiKey,
                                         const Context& parent, const DoctorOptions& given) {
  const DoctorOptions o = withDefaults(given);
  // One deadline for all checks together, so their waits do not add up. It does not reach the
  // checks that take no context.
  const Context ctx = parent.WithTimeout(o.budget);
  // Sized before the threads start: four of them write one slot each, and a growing vector would
  // move the slots. The index sets the report order.
  std::vector<DoctorCheck> engines(4);
  DoctorCheck git, rg, socket, vntrl, service;
  ServerChecks server;
  {
    // Each thread writes only its own result; leaving the scope joins them all.
    std::jthread threads[] = {
        std::jthread([&] { git = toolCheck("git", "install git (apt install git)", ctx, o); }),
        std::jthread(
            [&] { rg = toolCheck("rg", "install ripgrep (apt install ripgrep)", ctx, o); }),
        std::jthread([&] { engines[0] = openCodeCheck(ctx, o); }),
        std::jthread([&] { engines[1] = servedCheck("llama.cpp", ctx, o); }),
        std::jthread([&] { engines[2] = servedCheck("vllm", ctx, o); }),
        std::jthread([&] { engines[3] = ollamaCheck(ctx, o); }),
        std::jthread([&] { server = serverChecks(serverURL, apiKey, ctx, o); }),
        std::jthread([&] { service = serviceCheck(ctx, o); }),
        std::jthread([&] {
          socket = socketCheck(o);
          vntrl = vntrlCheck(o);
        }),
    };
  }
  // Past the join every result is written. The fixed order keeps the report the same whichever
  // thread ended first.
  std::vector<DoctorCheck> checks{git, rg};
  checks.insert(checks.end(), engines.begin(), engines.end());
  checks.push_back(enginesCheck(engines));
  checks.push_back(server.server);
  checks.push_back(server.key);
  checks.push_back(socket);
  checks.push_back(openat2Check(o));
  checks.push_back(service);
  checks.push_back(autostartCheck(o));
  checks.push_back(vntrl);
  return checks;
}

namespace {

std::string_view stateWord(CheckState s) {
  switch (s) {
    case CheckState::Ok:
      return "ok";
    case CheckState::Warn:
      return "warn";
    case CheckState::Fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators; it reads as a failure.
  return "fail";
}

std::string_view marker(CheckState s) {
  return s == CheckState::Ok ? "\u2713" : s == CheckState::Warn ? "!" : "\u2717";
}

void printText(const std::vector<DoctorCheck>& checks, int problems, std::ostream& out) {
  for (const auto& c : checks) {
    out << "  " << marker(c.state) << " " << c.name << ": " << c.detail << "\n";
    if (!c.fix.empty()) out << "      fix: " << c.fix << "\n";
  }
  if (problems == 0) {
    out << "\nWorker mode: ready\n";
  } else {
    // problems counts Fail results only, so a list full of warnings still prints ready.
    out << "\nWorker mode: not ready (" << problems << (problems == 1 ? " problem" : " problems")
        << ")\n";
  }
  out << std::flush;
}

void printJSON(const std::vector<DoctorCheck>& checks, int problems, const std::string& server,
               std::ostream& out) {
  core::OJson list = core::OJson::array();
  for (const auto& c : checks) {
    list.push_back(core::OJson{
        {"name", c.name}, {"status", stateWord(c.state)}, {"detail", c.detail}, {"fix", c.fix}});
  }
  // server may hold credentials in its URL, so it is redacted before it is printed.
  core::OJson doc{{"ok", problems == 0},
                  {"server", core::redactURL(server)},
                  {"problems", problems},
                  {"checks", std::move(list)}};
  out << core::encode(doc) << "\n" << std::flush;
}

constexpr std::string_view kDoctorHelp =
    "Usage: vexa doctor [flags]\n\n"
    "Checks what worker mode needs: git and rg, an engine, the server and the API key, the\n"
    "kernel socket directory and ~/.vntrl; and what helps: openat2, the user service, autostart.\n"
    "\u2713 passed, ! not needed for worker mode, \u2717 failed; each failure says what fixes it.\n"
    "Exit status 0 only when worker mode can start.\n\n";

}  // namespace

int runDoctor(const std::vector<std::string>& args, const OperatorEnv& env,
              const DoctorOptions& options) {
  core::FlagSet fs("doctor");
  fs.SetInterspersed(true);
  std::string server, api_key;
  bool json = false;
  fs.String("server", &server,
            std::string("VT server URL (default: the configuration file's server, else ") +
                core::DefaultServerURL + ")",
            "URL");
  fs.String("api-key", &api_key,
            "VT API key (default: VT_API_KEY, else the configuration file's token)", "KEY");
  fs.Bool("json", &json, "Print one JSON document instead of the lines");
  auto parsed = fs.Parse(args);
  // Help and a parse error print the same text to env.out; for an error its message comes first,
  // and the status is 2 instead of 0.
  if (parsed.outcome != core::FlagSet::Outcome::Ok) {
    const bool help = parsed.outcome == core::FlagSet::Outcome::Help;
    if (!help) env.out << parsed.error << "\n\n";
    env.out << kDoctorHelp << "Flags:\n"
            << fs.FlagsHelp() << "\nExamples:\n  vexa doctor\n  vexa doctor --json\n"
            << std::flush;
    return help ? 0 : 2;
  }
  const OperatorLogin login = resolveOperatorLogin(server, api_key);
  auto checks = runDoctorChecks(login.server, login.apiKey, env.stop, options);
  // In an interrupted run a failure may only mean that its check was stopped, so no report is
  // printed.
  if (env.stop.Done()) return core::kInterruptedStatus;
  int problems = 0;
  for (const auto& c : checks) problems += c.state == CheckState::Fail ? 1 : 0;
  if (json) {
    printJSON(checks, problems, login.server, env.out);
  } else {
    printText(checks, problems, env.out);
  }
  return problems == 0 ? 0 : 1;
}

int runDoctorCommand(const std::vector<std::string>& args, const OperatorEnv& env) {
  return runDoctor(args, env, DoctorOptions{});
}

}  // namespace vexa::cli
