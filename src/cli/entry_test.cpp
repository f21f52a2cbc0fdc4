/*
 * Tests the client's command line at two levels. Flag parsing, server and token resolution and the
 * usage text are called directly in the test process, while everything that prints, connects or
 * waits is run through the built binary with a controlled environment. Commands that end by
 * themselves go through runVexa; those that keep running go through runUntilTray, which waits for
 * a known output line and then interrupts. Local fake servers stand for the VT server and the
 * model servers, and the requests they record show which address and key the client really used.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/help.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/chromium.h"
#include "tests/support/fake_server.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"
#include "worker/role_runtime.h"

namespace vexa::cli {
namespace {

using testing::BinaryRun;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::runVexa;

// An environment without a service, configuration or token of the developer's.
std::map<std::string, std::string> isolated(const testing::TempDir& home) {
  // HOME and XDG_CONFIG_HOME both point into the temporary directory, so configuration and service
  // files are looked up there. The empty VT_API_KEY is a marker as well as a value: runUntilTray
  // turns empty entries into variables removed from the child's environment.
  return {{"HOME", home.path()},
          {"XDG_CONFIG_HOME", core::joinPath(home.path(), ".config")},
          {"VT_API_KEY", ""}};
}

// Compares exit status, stdout and stderr exactly. The split matters: a bad flag gives status 2
// with its error and the usage text on stdout, while an unknown command gives status 1 with its
// message on stderr.
TEST(Entry, VersionHelpAndUnknownCommands) {
  testing::TempDir home;
  auto env = isolated(home);
  const std::string version = std::string("vexa ") + core::Version + " (" + core::CommitHash + ")\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  // The expected help is produced in-process by runHelpCommand, so the two spellings "cancel
  // --help" and "help cancel" are both held to that one text. The check on its first line keeps an
  // empty or wrong text from passing as the expectation.
  std::ostringstream cancel_help, no_err;
  ASSERT_EQ(runHelpCommand({"cancel"}, cancel_help, no_err), 0);
  ASSERT_TRUE(cancel_help.str().starts_with("Usage: vexa cancel [flags] <task-id>\n"));
  const Case cases[] = {
      {"version wins over a command", {"status", "--version"}, 0, version, ""},
      {"short version alone", {"-v"}, 0, version, ""},
      {"help", {"help"}, 0, usageText(), ""},
      {"unknown command", {"frobnicate"}, 1, "",
       "Unknown command: frobnicate\nRun \"vexa help\" for the list of commands.\n"},
      {"commands are case-sensitive", {"Help"}, 1, "",
       "Unknown command: Help\nDid you mean \"vexa help\"?\n"
       "Run \"vexa help\" for the list of commands.\n"},
      {"a command's help", {"cancel", "--help"}, 0, cancel_help.str(), ""},
      {"help with a command", {"help", "cancel"}, 0, cancel_help.str(), ""},
      {"login without provider", {"login"}, 1, "",
       "Usage: vexa login <provider>\nEngines: opencode, llama.cpp, vllm, ollama\n"},
      {"bad flag", {"--max-workers", "many"}, 2,
       "invalid value \"many\" for flag --max-workers: parse error\n" + usageText(), ""},
      {"unknown flag is never a command", {"-frobnicate"}, 2,
       "flag provided but not defined: --frobnicate\n" + usageText(), ""},
      {"help flag", {"-h"}, 0, usageText(), ""},
      {"autostart without an action", {"autostart"}, 0,
       "✗ Autostart is not configured\n  Run 'vexa autostart enable' to start vexa on login\n", ""},
      {"autostart with an unknown action", {"autostart", "on"}, 1, "",
       "Usage: vexa autostart [enable|disable|status]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRun run = runVexa(c.args, env);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Entry, UsageTextLayout) {
  std::string usage = usageText();
  std::istringstream lines(usage);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Usage:");
  int commands = 0;
  // The command list ends at the first blank line, so the flag section below it is not counted.
  while (std::getline(lines, line) && !line.empty()) {
    ++commands;
    auto hash = line.find("# ");
    ASSERT_NE(hash, std::string::npos) << line;
    if (line.find("[enable|disable|status]") != std::string::npos) {
      // The check starts two characters before the hash and takes three, so it sees both blanks
      // and the hash itself. The long form overruns the comment column and is therefore checked by
      // spacing, not by position.
      EXPECT_EQ(line.substr(hash - 2, 3), "  #") << line;  // long forms: two blanks
    } else {
      EXPECT_EQ(hash, 39u) << line;  // the 40th character
    }
  }
  // Counts lines of the list, not distinct command words: a command shown on two lines adds two.
  // Adding or removing a usage line means changing this number.
  EXPECT_EQ(commands, 17);
  EXPECT_NE(usage.find("\nFlags (service/worker mode):\n  --server URL         VT server URL (default "),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n"));
}

// Each step of the order is tested by emptying the source above it. The null configuration in the
// last case stands for having none; the server then falls back to the built-in address, but the
// token has no such default and stays empty.
TEST(Entry, ServerAndTokenPrecedence) {
  core::Config cfg{.Server = "http://config", .Token = "config-token"};
  struct Case {
    const char* name;
    std::string flag_server, flag_key;
    const core::Config* config;
    std::string server, token;
  };
  const Case cases[] = {
      {"flags win", "http://flag", "flag-key", &cfg, "http://flag", "flag-key"},
      {"configuration next", "", "", &cfg, "http://config", "config-token"},
      {"built-in default last", "", "", nullptr, core::DefaultServerURL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaultFlags f;
    f.serverURL = c.flag_server;
    f.apiKey = c.flag_key;
    EXPECT_EQ(resolveServerURL(f, c.config), c.server);
    EXPECT_EQ(resolveToken(f, c.config), c.token);
  }
  // The environment key enters at parsing, as the default of --api-key, and not in resolveToken.
  // It therefore lands in flags.apiKey and outranks a configuration token: with "env-key" set and
  // "config-token" in the file, the resolved token is "env-key".
  testing::ScopedEnv key("VT_API_KEY", "env-key");
  std::ostringstream out;
  auto parsed = parseDefaultFlags({}, out);
  EXPECT_EQ(parsed.flags.apiKey, "env-key");
  EXPECT_TRUE(parsed.flags.workerMode);
  EXPECT_EQ(parsed.flags.maxWorkers, 1);
}

TEST(Entry, BrowserFileURLsOnlyWhenAllowed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool allowed;
  };
  // The last case also covers two other spellings the parser must take: a single dash before a
  // long name, and a boolean given as "=false".
  const Case cases[] = {
      {"off by default", {}, false},
      {"flag", {"--browser-allow-file-urls"}, true},
      {"switched off", {"-browser-allow-file-urls=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto parsed = parseDefaultFlags(c.args, out);
    EXPECT_FALSE(parsed.exit_status.has_value()) << out.str();
    EXPECT_EQ(parsed.flags.browserAllowFileURLs, c.allowed);
  }
  // Matching the end of the text fixes this flag as the last one listed, followed by a blank line
  // and the closing hint. A flag added after it breaks this check.
  EXPECT_TRUE(
      usageText().ends_with("  --browser-allow-file-urls  Let browser tasks open file:// URLs\n"
                            "\nRun \"vexa help <command>\" for a command's arguments, flags and "
                            "examples.\n"));
}

TEST(Entry, FleetFlagsAreCheckedBeforeAnythingStarts) {
  // Clears the variable for the table, so that a format set in the surrounding shell cannot take
  // part in these parses.
  testing::ScopedEnv format("VT_LOG_FORMAT", std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the first line printed; empty: accepted
  };
  // The durations and addresses are checked by the parser itself, so a bad value is reported with
  // status 2 before the client connects to anything. Port 0 is accepted in a metrics address, but
  // a missing host is refused and not read as all interfaces.
  const Case cases[] = {
      {"all given",
       {"--once", "--exit-when-idle", "90s", "--metrics-addr", "127.0.0.1:0", "--log-format=json"},
       ""},
      {"unknown format",
       {"--log-format", "yaml"},
       R"(invalid value "yaml" for flag --log-format: want text or json)"},
      {"bad duration",
       {"--exit-when-idle", "soon"},
       R"(invalid value "soon" for flag --exit-when-idle: want a duration such as 30s or 5m)"},
      {"no host",
       {"--metrics-addr", ":9464"},
       R"(invalid value ":9464" for flag --metrics-addr: metrics address ":9464" names no host; )"
       "give one, for example 127.0.0.1:9464"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto parsed = parseDefaultFlags(c.args, out);
    // An empty error marks the accepted case, which has no exit status and no printed error to
    // compare.
    if (c.error.empty()) {
      EXPECT_FALSE(parsed.exit_status.has_value()) << out.str();
      EXPECT_TRUE(parsed.flags.once);
      EXPECT_EQ(parsed.flags.logFormat, "json");
      continue;
    }
    EXPECT_EQ(parsed.exit_status, 2);
    // The usage text must follow the error line directly, so exactly one error is printed for each
    // bad flag.
    EXPECT_TRUE(out.str().starts_with(c.error + "\nUsage:\n")) << out.str();
  }
  // Set on top of the cleared value above. The two guards are destroyed in reverse order, so the
  // variable passes back through the cleared state to what it was before the test.
  testing::ScopedEnv json("VT_LOG_FORMAT", "json");
  std::ostringstream out;
  EXPECT_EQ(parseDefaultFlags({}, out).flags.logFormat, "json");
}

// Starts the binary, waits for a line of its output that begins with ready_line (by default
// the tray loop's), interrupts it and gives its whole output.
struct ForegroundRun {
  std::string out;
  // Stays -1 when the program could not be started, which matches none of the statuses the tests
  // expect.
  int exit_code = -1;
};
ForegroundRun runUntilTray(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env,
                           const std::string& ready_line = "Press Ctrl+C to exit") {
  core::Command cmd{.program = VEXA_BINARY_PATH, .args = args};
  for (auto& [k, v] : env) {
    // An empty value means the variable is removed, not passed on as empty. Without this the child
    // could inherit, for example, the VT_API_KEY of whoever runs the tests.
    if (v.empty()) {
      cmd.unset_env.push_back(k);
    } else {
      cmd.env.emplace_back(k, v);
    }
  }
  // Atomic because the line callback may run on another thread than the wait below, which reads
  // it.
  std::atomic<bool> ready{false};
  cmd.on_stdout_line = [&](std::string_view line) {
    if (line.starts_with(ready_line)) ready = true;
  };
  auto proc = core::Process::Start(cmd);
  EXPECT_TRUE(proc.has_value());
  // The expectation above records a failure but does not stop the function, so this return is what
  // keeps the empty result from being dereferenced.
  if (!proc) return {};
  // Also ends when the process does, so a client that fails at startup is reported with its output
  // at once and not after the full waiting time.
  EXPECT_TRUE(testing::waitFor([&] { return ready.load() || !(*proc)->Running(); }));
  ::kill((*proc)->pid(), SIGINT);
  // The shutdown after the interrupt has 20 seconds; a client that ignores the signal cannot hang
  // the test run.
  auto res = (*proc)->Wait(core::Context().WithTimeout(std::chrono::seconds(20)));
  return {res.output, res.exit_code};
}

TEST(Entry, ForegroundClientUsesConfigurationAndStopsOnInterrupt) {
  // Two servers with the same answer, so the recorded requests tell which address was chosen.
  FakeServer from_config, from_flag;
  for (auto* s : {&from_config, &from_flag}) {
    s->On("GET", "/api/queue/depth", [](const FakeRequest&) { return FakeResponse{200, R"({"depth":0})"}; });
  }
  testing::TempDir home;
  // Includes a key the client has no use for, "extra", to show that it does not make the file
  // invalid.
  home.file(".vntrl/config.json",
            R"({"server":")" + from_config.url() + R"(","token":"cfg-token","email":"a@b","extra":1})");
  auto env = isolated(home);

  ForegroundRun run = runUntilTray({"--worker=false"}, env);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Connected to VT server at " + from_config.url() + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Running in headless mode (no system tray)\nPress Ctrl+C to exit\n"),
            std::string::npos);
  // The text is contiguous: nothing else may be printed between the prompt and the shutdown lines,
  // and the blank line comes first.
  EXPECT_NE(run.out.find("Press Ctrl+C to exit\n\nShutting down...\nVT Client shutting down\n"),
            std::string::npos)
      << run.out;
  auto pings = from_config.requests("GET", "/api/queue/depth");
  // Startup pings once and does not repeat it. The assertion also guards the access to the first
  // element below.
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].header("X-API-Key"), "cfg-token");

  // The configuration file is still in place, so this second run shows that the flag beats its
  // server and the environment key beats its token, both in one start.
  env["VT_API_KEY"] = "env-token";
  run = runUntilTray({"--worker=false", "--server", from_flag.url()}, env);
  EXPECT_NE(run.out.find("Connected to VT server at " + from_flag.url()), std::string::npos);
  pings = from_flag.requests("GET", "/api/queue/depth");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].header("X-API-Key"), "env-token");
}

// Without a token the setup assistant opens; interrupted, it ends the run.
TEST(Entry, InvalidConfigurationIsLikeNone) {
  testing::TempDir home;
  home.file(".vntrl/config.json", "{not json");
  const std::string opened = core::joinPath(home.path(), "opened");
  // Stands in for the browser opener: it writes its first argument, the address, to a file that
  // the test reads at the end.
  testing::writeScript(core::joinPath(home.path(), "bin/xdg-open"),
                       "echo \"$1\" > " + opened + "\n");
  auto env = isolated(home);
  // Only the fake opener can be found, so no real browser is started. The script gets by with
  // echo, which the shell provides itself.
  env["PATH"] = core::joinPath(home.path(), "bin");
  ForegroundRun run = runUntilTray({"--worker=false"}, env, "Setup UI: http://127.0.0.1:");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.starts_with("No authentication found. Opening setup UI...\nSetup UI: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nSetup was not completed.\n")) << run.out;
  // A missing file reads as an empty string, so an opener that was never called fails the check
  // without an exception.
  EXPECT_TRUE(core::readFile(opened).value_or("").starts_with("http://127.0.0.1:"));
}

// A refused key ends the start in either mode, as no retry mends it; any other failure to reach
// the server ends worker mode only.
TEST(Entry, RefusedKeyIsAnErrorAndUnreachableServerStopsWorkerMode) {
  FakeServer server;
  server.On("GET", "/api/queue/depth", [](const FakeRequest&) { return FakeResponse{401, "nope"}; });
  testing::TempDir home;
  const std::string refused = "Error: server at " + server.url() +
                              ": the server refused the API key (HTTP 401): pass --api-key or set "
                              "VT_API_KEY\n";
  for (const char* worker : {"--worker=true", "--worker=false"}) {
    SCOPED_TRACE(worker);
    // Stdout must be empty in both modes: the refusal comes before the "Connected to VT server"
    // line is printed.
    BinaryRun run = runVexa({"--server", server.url(), "--api-key", "k", worker}, isolated(home));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, refused);
    EXPECT_EQ(run.out, "");
  }

  // Any other failure reads as before (an answer that is not the queue depth stands for it).
  FakeServer other;
  // This server has no handlers, so the ping gets a 404 with an empty body, hence nothing after
  // "HTTP 404: ". No --worker flag is passed because worker mode is the default.
  BinaryRun run = runVexa({"--server", other.url(), "--api-key", "k"}, isolated(home));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Warning: cannot reach server at " + other.url() +
                         ": HTTP 404: \nCannot start worker mode without server connection.\n");
}

// A worker-mode environment: a server that answers the ping, a search path with only the fake
// programs a test writes, and served-model settings pointing at a fake model server.
struct WorkerEnv {
  // Must be declared before bin and env: members are initialized in declaration order, and both
  // take their paths from it.
  testing::TempDir home;
  FakeServer server;
  FakeServer models;
  std::string bin = core::joinPath(home.path(), "bin");
  std::map<std::string, std::string> env = isolated(home);

  WorkerEnv() {
    server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
      return FakeResponse{200, R"({"depth":0})"};
    });
    (void)core::makeDirs(bin, 0755);
    env["PATH"] = bin;
    env["VT_LLAMA_CPP_BASE_URL"] = models.url() + "/llama/v1";
    // No handler exists for either model path until a test adds one, so both served engines count
    // as not found by default.
    env["VT_VLLM_BASE_URL"] = models.url() + "/vllm/v1";
    // Empty, so runUntilTray removes it from the child's environment and no local model address of
    // the developer's gets in.
    env["VT_LOCAL_LLM_BASE_URL"] = "";
  }
  std::vector<std::string> args() const { return {"--server", server.url(), "--api-key", "k"}; }
};

// The connection and version lines are already on stdout when the engine check fails, so the order
// is ping, version, detection. The error names the engines in the order they are checked.
TEST(Entry, WorkerModeWithoutEnginesStops) {
  WorkerEnv w;
  BinaryRun run = runVexa(w.args(), w.env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Connected to VT server at " + w.server.url() + "\nvexa " + core::Version +
                         " (" + core::CommitHash + ") variant=headless\n");
  EXPECT_EQ(run.err,
            "Error: no runtime engines found (checked: opencode, llama.cpp, vllm, ollama).\n");
}

TEST(Entry, WorkerModeListsDetectedEngines) {
  WorkerEnv w;
  testing::writeScript(core::joinPath(w.bin, "opencode"), "echo 'opencode 1.4.0'\n");
  // Only the llama.cpp path answers with a model list. The vllm path on the same server does not,
  // so the expected list holds two engines: opencode from its script and llama.cpp from this
  // answer.
  w.models.On("GET", "/llama/v1/models", [](const FakeRequest&) {
    return FakeResponse{200, R"({"data":[{"id":"qwen3"}]})"};
  });
  ForegroundRun run = runUntilTray(w.args(), w.env);
  EXPECT_EQ(run.exit_code, 0);
  // The worker cluster starts on its own thread, so its lines may come before the tray's.
  auto detected = run.out.find(") variant=headless\nDetected engines: [opencode llama.cpp]\n");
  EXPECT_NE(detected, std::string::npos) << run.out;
  // The search starts at the position of the engine list, so the tray line must come after it;
  // finding it earlier would not count.
  EXPECT_NE(run.out.find("Running in headless mode (no system tray)\n", detected),
            std::string::npos)
      << run.out;
  // PATH holds only the fake engines: the cluster refuses to poll without git and rg (the line
  // is out before the process ends, which waits for the cluster's thread).
  EXPECT_NE(run.out.find("LocalCluster: missing required worker runtime tools: git, rg; install "
                         "git and ripgrep before starting the worker\n"),
            std::string::npos)
      << run.out;
}

TEST(Entry, BrowsersThatConnectGetTheTaskExecutor) {
  // Needs a real browser, since a fake server would not answer the debugging protocol; without one
  // the test is skipped and does not fail.
  testing::Chromium* chrome = testing::sharedChromium(0);
  if (chrome == nullptr) GTEST_SKIP() << testing::chromiumMissing();
  std::string closed;
  {
    // The server lives only inside this block. Its address stays in the string, giving a
    // well-formed URL on which the connection is refused.
    FakeServer gone;
    closed = gone.url();
  }
  FakeServer server;
  server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
    return FakeResponse{200, R"({"depth":0})"};
  });
  // An empty task list lets the executor poll without being given any work.
  server.On("GET", "/api/browser/tasks", [](const FakeRequest&) {
    return FakeResponse{200, "[]"};
  });
  testing::TempDir home;
  // One browser address is dead and the other works. The executor must still start, so a failed
  // connection is a warning and not the end of the run.
  ForegroundRun run = runUntilTray({"--worker=false", "--server", server.url(), "--api-key", "k",
                                    "--dc", closed, "--hdc", chrome->url()},
                                   isolated(home), "Browser executor started, polling every 500ms");
  EXPECT_EQ(run.exit_code, 0);
  // Stops at the colon because the rest is the connection error's own wording, which may vary.
  EXPECT_NE(run.out.find("Warning: DC (visible) Chrome connection failed: CDP connect to " +
                         closed + ": "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Connected to Chrome via CDP at " + chrome->url() + " (current tab: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Browser executor started, polling every 500ms\n"), std::string::npos);
}

TEST(Entry, NoBrowserNoExecutor) {
  std::string closed;
  {
    FakeServer gone;
    closed = gone.url();
  }
  FakeServer server;
  server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
    return FakeResponse{200, R"({"depth":0})"};
  });
  testing::TempDir home;
  ForegroundRun run =
      runUntilTray({"--worker=false", "--server", server.url(), "--api-key", "k", "--hdc", closed},
                   isolated(home));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Warning: HDC (headless) Chrome connection failed: CDP connect to " +
                         closed + ": "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Browser executor"), std::string::npos) << run.out;
  // The missing output line alone could be a matter of wording; that the server never saw a
  // request for tasks proves that no executor was polling.
  EXPECT_TRUE(server.requests("GET", "/api/browser/tasks").empty());
}

TEST(Entry, ProvidersCommand) {
  WorkerEnv w;
  // Imitates a model listing: a heading row, then one model. Detection must skip the heading and
  // drop the ":latest" tag, so "qwen3:latest 1" is shown as "qwen3".
  testing::writeScript(core::joinPath(w.bin, "ollama"), "echo 'NAME ID'\necho 'qwen3:latest 1'\n");
  // The extra argument shows that this command disregards what follows it and does not reject it.
  BinaryRun run = runVexa({"providers", "--ignored"}, w.env);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "Detecting Ventrel engines:\n"
            "  opencode... \u2717 not found\n"
            "  llama.cpp... \u2717 not found\n"
            "  vllm... \u2717 not found\n"
            "  ollama... \u2713 running (qwen3)\n");
  EXPECT_EQ(run.err, "");
}

TEST(Entry, InterruptEndsProvidersCommand) {
  WorkerEnv w;
  // The sleep is far longer than the 20 seconds allowed for shutdown, so the test passes only if
  // the interrupt breaks off the running probe. With exec the sleep replaces the shell and leaves
  // no separate child behind; its full path is needed because PATH holds only the fake programs.
  testing::writeScript(core::joinPath(w.bin, "opencode"), "exec /bin/sleep 60\n");
  ForegroundRun run = runUntilTray({"providers"}, w.env, "Detecting Ventrel engines:");
  // 128 plus 2, the number of SIGINT: the usual shell status for a command ended by an interrupt.
  EXPECT_EQ(run.exit_code, 130);
  EXPECT_EQ(run.out, "Detecting Ventrel engines:\n");
}

TEST(Entry, RunningServiceShowsStatus) {
  WorkerEnv w;
  w.home.file(".config/systemd/user/vexa.service", "[Unit]\n");
  // Answers "active" to exactly this question. Any other arguments make the test fail, so the
  // script prints nothing and exits with a non-zero status.
  testing::writeScript(core::joinPath(w.bin, "systemctl"),
                       "[ \"$*\" = '--user is-active vexa.service' ] && echo active\n");
  // Status reads the arguments after the first one, so it sees --server here.
  BinaryRun run = runVexa({"--no-update", "--server", w.server.url()}, w.env);
  EXPECT_EQ(run.exit_code, 0);
  std::string want = "Ventrel is running.\n=== Ventrel Status ===\n\nServer: " + w.server.url() +
                     "\n  \u2713 connected\n  Queue: 0 pending\n  Workers: 0 active\n"
                     "\nAutostart:\n  \u2717 not configured\n"
                     "\nEngines:\n"
                     "  opencode... \u2717 not found\n"
                     "  llama.cpp... \u2717 not found\n"
                     "  vllm... \u2717 not found\n"
                     "  ollama... \u2717 not found\n"
                     "\nRole Runtime:\n";
  // These lines are asked of the worker module and not written out here, so the expectation
  // follows changes to the role summary.
  for (const auto& line : worker::roleRuntimeSummaryLines()) want += line + "\n";
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.err, "");
}

TEST(Entry, OperatorCommandsAreDispatched) {
  WorkerEnv w;
  // Only the exact query for queued tasks returns a task; other queries get an empty list. The
  // expected heading "(1)" thus shows that the task is counted once.
  w.server.On("GET", "/api/tasks", [](const FakeRequest& r) {
    return FakeResponse{200, r.query == "status=queued"
                                 ? R"([{"id":3,"status":"queued","priority":2,"title":"Docs"}])"
                                 : "[]"};
  });
  BinaryRun run = runVexa({"queue", "--api-key", "k", "--server", w.server.url()}, w.env);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "=== Task Queue (1) ===\n\n[3] queued    pri=2   Docs\n");
  EXPECT_EQ(w.server.requests("GET", "/api/tasks")[0].header("X-API-Key"), "k");

  // The whole argument must be a number: "12abc" is refused and not read as task 12.
  run = runVexa({"cancel", "12abc"}, w.env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Invalid task ID \"12abc\": parsing \"12abc\": invalid syntax\n");
}

TEST(Entry, InterruptEndsRunWhileWaiting) {
  WorkerEnv w;
  w.server.On("POST", "/api/task/create-json", [](const FakeRequest&) {
    return FakeResponse{200, R"({"id":8})"};
  });
  // The task never leaves "running", so the wait can end only through the interrupt.
  w.server.On("GET", "/api/task/8", [](const FakeRequest&) {
    return FakeResponse{200, R"({"status":"running"})"};
  });
  ForegroundRun run = runUntilTray({"run", "--server", w.server.url(), "Long task"}, w.env,
                                   "Waiting for task to complete...");
  EXPECT_EQ(run.exit_code, 130);
  // The interrupt ends the waiting, not the task, so the output must name the command that cancels
  // it.
  EXPECT_EQ(run.out,
            "Task 8 created.\nWaiting for task to complete...\n"
            "\nTask 8 is still queued on the server. To stop it: vexa cancel 8\n");
}

// `vexa setup --server URL` signs in to that server: the page's state names it.
TEST(Entry, SetupTakesTheServerFlag) {
  testing::TempDir home;
  // The trailing slash is deliberate: the status checked at the end must show the address without
  // it.
  core::Command cmd{.program = VEXA_BINARY_PATH,
                    .args = {"setup", "--server", "http://vt.example.org/"}};
  for (auto& [k, v] : isolated(home)) {
    if (v.empty()) {
      cmd.unset_env.push_back(k);
    } else {
      cmd.env.emplace_back(k, v);
    }
  }
  // No browser opener, and served-engine probes that are refused at once.
  cmd.env.emplace_back("PATH", home.path());
  cmd.env.emplace_back("VT_LLAMA_CPP_BASE_URL", "http://127.0.0.1:1/v1");
  cmd.env.emplace_back("VT_VLLM_BASE_URL", "http://127.0.0.1:1/v1");
  testing::RunningProcess vexa(std::move(cmd));
  ASSERT_TRUE(vexa.started()) << vexa.startError();
  ASSERT_TRUE(vexa.waitPrinted("/#code=", std::chrono::seconds(30))) << vexa.both();
  const std::string out = vexa.out();
  const auto at = out.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string url = core::trim(out.substr(at, out.find('\n', at) - at));
  const auto hash = url.find("/#code=");
  httplib::Client page(url.substr(0, hash));
  // The marker "/#code=" is seven characters long, so skipping seven leaves only the code. A
  // browser does not send the part after the hash, so the code goes in a header, and the reply
  // carries the token for later calls.
  auto session =
      page.Post("/api/session", {{"X-Setup-Code", url.substr(hash + 7)}}, "", "text/plain");
  // The result is false when the connection itself failed, so it is tested before the status is
  // read.
  ASSERT_TRUE(session && session->status == 200);
  const std::string token = nlohmann::json::parse(session->body)["token"];
  auto status = page.Get("/api/status", {{"X-Setup-Token", token}});
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("server_url":"http://vt.example.org",)"), std::string::npos)
      << status->body;
  (void)vexa.signal(SIGINT, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vexa::cli
