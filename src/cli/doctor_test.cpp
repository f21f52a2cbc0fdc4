/*
 * Checks the doctor command against a simulated machine and, in one test, the real binary.
 * DoctorHarness fills DoctorOptions with fakes that report a healthy worker; a test alters the
 * harness, then calls runDoctor through run() for the printed text or runDoctorChecks for the
 * structured results. Expected output is built by taking healthyLines, replacing the lines a case
 * changes and joining them in kCheckOrder, whose positions also serve as indexes into the results.
 * The two raw socket listeners stand in for servers that fail below HTTP: one never answers, the
 * other does not speak TLS.
 */
#include "cli/doctor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/fd.h"
#include "core/json.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// The one key the harness's queue handler answers with 200; a different key gets 401.
constexpr const char* kGoodKey = "good-key";

// A listener that never accepts: connections complete and requests go unanswered, like a
// server whose process is stopped.
struct SilentListener {
  core::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the initializer, so the kernel picks a free port. Loopback keeps
    // the listener off the network.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // After listen the kernel completes handshakes by itself and queues up to the backlog, so a
    // client connects although nothing calls accept.
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    // Reads back the port the kernel chose; before this call addr still holds port 0. The port is
    // in network byte order, hence ntohs.
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
};

// A listener that answers its first connection with plain text at once, which no TLS
// handshake accepts.
struct PlainTextListener {
  // Declared before the thread that uses it: the socket is already listening when the thread
  // starts, and it is closed only after the thread has been joined.
  SilentListener listener;
  std::jthread answer{[this] {
    // Returns -1 once the destructor shuts the listener down, which leaves conn invalid, so the
    // thread ends without writing.
    core::UniqueFd conn(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // 11 is the length of the text: 7 characters plus two CRLF pairs. The ! before write lets the
    // cast to void discard a result the C library may mark as must-use.
    if (conn.valid()) (void)!::write(conn.get(), "not TLS\r\n\r\n", 11);
  }};
  // Runs before the members are destroyed, so the wait in accept is over when the jthread joins.
  // Without the shutdown, a test in which no client connects would hang in that join.
  ~PlainTextListener() {
    ::shutdown(listener.fd.get(), SHUT_RDWR);  // ends an accept still waiting
  }
};

// A port nobody listens on: bound once to learn a free number, then closed.
int closedPort() {
  // The port is copied into the return value before l is destroyed, and destroying l closes the
  // socket.
  SilentListener l;
  return l.port;
}

// The machine of a healthy worker: every program and service answers, a temporary socket
// directory and ~/.vntrl, and a server that takes only kGoodKey.
struct DoctorHarness {
  // The option callbacks set in the constructor capture this, so a harness must stay where it was
  // built; copying or moving it would leave them pointing at the old object.
  FakeServer server;
  // Must come before socket_dir and vntrl_dir, whose initializers read its path.
  testing::TempDir home;
  std::string socket_dir = home.path() + "/s";
  std::string vntrl_dir = home.path() + "/v";
  // What each program prints, looked up by name alone; the arguments are ignored. Erasing an entry
  // makes that program look uninstalled.
  std::map<std::string, core::Result<core::ProcessResult>> programs{
      {"git", core::ProcessResult{.exit_code = 0, .output = "git version 2.39.5\n"}},
      {"rg", core::ProcessResult{.exit_code = 0, .output = "ripgrep 13.0.0\n-SIMD -AVX\n"}},
      {"opencode", core::ProcessResult{.exit_code = 0, .output = "1.2.3\n"}},
      {"ollama", core::ProcessResult{.exit_code = 0,
                                     .output = "NAME            ID     SIZE   MODIFIED\n"
                                               "qwen3:latest    abc    2 GB   now\n"}},
  };
  bool llama_served = true;
  // Held by the harness so that a listener opened in a case's setup is still open when the checks
  // run.
  std::unique_ptr<SilentListener> silent;
  DoctorOptions options;

  DoctorHarness() {
    // The handler compares the X-API-Key header, so one request settles both the server and the
    // api_key line: a 401 still shows that the server is reachable.
    server.On("GET", "/api/queue/depth", [](const FakeRequest& r) {
      if (r.header("X-API-Key") != kGoodKey) return FakeResponse{401, R"({"error":"bad key"})"};
      return FakeResponse{200, R"({"depth":0})"};
    });
    // Only this directory is made here. socket_dir is left absent, so the healthy case also covers
    // a first start, where the socket directory does not exist yet.
    EXPECT_EQ(::mkdir(vntrl_dir.c_str(), 0700), 0);
    options.budget = 3s;
    options.runProgram = [this](const core::Context&, const std::string& program,
                                const std::vector<std::string>&) {
      // Looked up at call time, not at construction, so a test may edit programs after the harness
      // is built.
      auto it = programs.find(program);
      if (it == programs.end()) {
        return core::Result<core::ProcessResult>(
            core::fail("exec: \"" + program + "\": executable file not found in $PATH",
                       core::ErrorKind::NotFound));
      }
      return it->second;
    };
    options.probeServed = [this](std::string_view provider, const core::Context&) {
      // vllm is down in every harness, which keeps one warning in the healthy output and shows
      // that a warning alone leaves the exit status at 0.
      const bool vllm = provider == "vllm";
      engines::ProviderStatus s{.Name = std::string(provider), .Version = std::string(provider)};
      s.ProbeURL = vllm ? "http://127.0.0.1:8000/v1/models" : "http://127.0.0.1:8080/v1/models";
      if (!vllm && llama_served) {
        s.Installed = s.Authenticated = true;
        s.Models = {"qwen-coder"};
      } else {
        // Worded like libcurl's connection failure, because the check must shorten this text to
        // "connection refused" in the printed line.
        s.ProbeError = "Get \"" + s.ProbeURL + "\": Failed to connect to 127.0.0.1 port " +
                       (vllm ? "8000" : "8080") + " after 0 ms: Couldn't connect to server";
      }
      return s;
    };
    options.socketDir = socket_dir;
    options.openat2Supported = [] { return true; };
    options.serviceInstalled = [] { return true; };
    options.serviceRunning = [](const core::Context&) { return true; };
    options.autostartEnabled = [] { return true; };
    options.vntrlDir = vntrl_dir;
    options.freeBytes = [](const std::string&) {
      // 20 shifted by 30 bits is 20 GiB, printed as "20.0 GiB" and well above the default minimum
      // of 1 GiB.
      return core::Result<std::uint64_t>(std::uint64_t{20} << 30);
    };
  }

  // The lines of a healthy machine, by check name.
  std::map<std::string, std::string> healthyLines(const std::string& url) const {
    const std::string uid = std::to_string(::geteuid());
    // The texts also pin how program output is condensed: "ripgrep 13.0.0" with its feature line
    // becomes "rg 13.0.0", and "qwen3:latest" in the ollama table becomes "qwen3". A check mark
    // stands for Ok, "!" for Warn and a cross for Fail.
    return {
        {"git", "  \u2713 git: git 2.39.5\n"},
        {"rg", "  \u2713 rg: rg 13.0.0\n"},
        {"engine.opencode", "  \u2713 engine.opencode: opencode 1.2.3\n"},
        {"engine.llama.cpp",
         "  \u2713 engine.llama.cpp: llama.cpp at http://127.0.0.1:8080/v1/models: models "
         "qwen-coder\n"},
        {"engine.vllm",
         "  ! engine.vllm: vllm at http://127.0.0.1:8000/v1/models: connection refused\n"
         "      fix: start the server, or set VT_VLLM_BASE_URL to its address\n"},
        {"engine.ollama", "  \u2713 engine.ollama: ollama models: qwen3\n"},
        {"engines", "  \u2713 engines: usable: [opencode llama.cpp ollama]\n"},
        {"server", "  \u2713 server: " + url + ": reachable\n"},
        {"api_key", "  \u2713 api_key: accepted\n"},
        {"socket_dir", "  \u2713 socket_dir: " + socket_dir + " (owner uid " + uid +
                           ", mode 0700): test bind ok\n"},
        {"openat2", "  \u2713 openat2: openat2 with RESOLVE_BENEATH available\n"},
        {"service", "  \u2713 service: vexa.service installed and running\n"},
        {"autostart", "  \u2713 autostart: enabled\n"},
        {"vntrl_dir", "  \u2713 vntrl_dir: " + vntrl_dir + " (mode 0700): 20.0 GiB free\n"},
    };
  }

  // Runs the command with the harness's options, stores standard output in out and returns the
  // exit status. Anything on the error stream fails the test, so it suits only arguments that are
  // accepted.
  int run(std::vector<std::string> args, std::string& out) {
    std::ostringstream o, e;
    const int status = runDoctor(args, OperatorEnv{.out = o, .err = e}, options);
    EXPECT_EQ(e.str(), "");
    out = o.str();
    return status;
  }
};

// The order in which results are printed and returned. Tests index by position (0 git, 1 rg, 4
// engine.vllm, 7 server, 9 socket_dir), so a check added in the middle shifts those numbers too.
const char* const kCheckOrder[] = {
    "git",           "rg",      "engine.opencode", "engine.llama.cpp", "engine.vllm",
    "engine.ollama", "engines", "server",          "api_key",          "socket_dir",
    "openat2",       "service", "autostart",       "vntrl_dir"};

// Each case states only what differs from a healthy machine, yet the whole output is compared, so
// a change that disturbs an unrelated line fails as well.
TEST(Doctor, LinesAndExitStatus) {
  struct Case {
    const char* name;
    // Changes the machine; gives the server URL and key to check with.
    std::function<std::pair<std::string, std::string>(DoctorHarness&)> setup;
    // The lines that differ from a healthy machine, by check name.
    std::function<std::map<std::string, std::string>(const DoctorHarness&, const std::string& url)>
        lines;
    std::string summary;
    int status;
  };
  // These shared texts are captured by reference in the case lambdas, so they must be declared
  // before the table and live as long as it.
  const std::string refused_key =
      "  \u2717 api_key: the server refused the API key (HTTP 401): pass --api-key or set "
      "VT_API_KEY\n      fix: vexa setup signs in again\n";
  const std::string not_checked = "  ! api_key: not checked: the server was not reached\n";
  const std::string server_fix = "pass --server URL, or set \"server\" in ~/.vntrl/config.json\n";
  const Case cases[] = {
      {"healthy server",
       [](DoctorHarness& h) {
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [](const DoctorHarness&, const std::string&) {
         return std::map<std::string, std::string>{};
       },
       "Worker mode: ready\n", 0},
      {"wrong key",
       [](DoctorHarness& h) {
         return std::pair{h.server.url(), std::string("nope")};
       },
       [&](const DoctorHarness&, const std::string&) {
         return std::map<std::string, std::string>{{"api_key", refused_key}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"stopped server (accepts, never answers)",
       [](DoctorHarness& h) {
         // Shortens the wait, since this case always uses up its budget; the same value must
         // appear in the expected "within 500ms".
         h.options.budget = 500ms;
         h.silent = std::make_unique<SilentListener>();
         return std::pair{"http://127.0.0.1:" + std::to_string(h.silent->port),
                          std::string(kGoodKey)};
       },
       [&](const DoctorHarness&, const std::string& url) {
         // Without an answer the key cannot be judged, so api_key is a warning and the summary
         // counts one problem, not two.
         return std::map<std::string, std::string>{
             {"server", "  \u2717 server: " + url +
                            ": no answer within 500ms\n      fix: check that the server runs "
                            "and that this machine reaches it\n"},
             {"api_key", not_checked}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"closed port",
       [](DoctorHarness&) {
         return std::pair{"http://127.0.0.1:" + std::to_string(closedPort()),
                          std::string(kGoodKey)};
       },
       [&](const DoctorHarness&, const std::string& url) {
         return std::map<std::string, std::string>{
             {"server", "  \u2717 server: " + url +
                            ": connection refused\n      fix: start the server, or correct the "
                            "address: " +
                            server_fix},
             {"api_key", not_checked}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"server error",
       [](DoctorHarness& h) {
         // Takes the place of the harness's handler for the same route. The word "down" in the
         // expected line comes from the error member of this body.
         h.server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
           return FakeResponse{503, R"({"error":"down"})"};
         });
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [&](const DoctorHarness&, const std::string& url) {
         return std::map<std::string, std::string>{
             {"server", "  \u2717 server: " + url +
                            ": server error: HTTP 503: down\n      fix: see the server's logs\n"},
             {"api_key", "  ! api_key: not checked: the server failed\n"}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"no engines",
       [](DoctorHarness& h) {
         // With vllm already down, no engine is left. The four engine lines are warnings and the
         // "engines" line alone fails, which gives one problem.
         h.programs.erase("opencode");
         h.programs.erase("ollama");
         h.llama_served = false;
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [](const DoctorHarness&, const std::string&) {
         return std::map<std::string, std::string>{
             {"engine.opencode",
              "  ! engine.opencode: exec: \"opencode\": executable file not found in $PATH\n"
              "      fix: vexa setup opencode\n"},
             {"engine.llama.cpp",
              "  ! engine.llama.cpp: llama.cpp at http://127.0.0.1:8080/v1/models: connection "
              "refused\n      fix: start the server, or set VT_LLAMA_CPP_BASE_URL to its "
              "address\n"},
             {"engine.ollama",
              "  ! engine.ollama: exec: \"ollama\": executable file not found in $PATH\n"
              "      fix: vexa setup ollama\n"},
             {"engines",
              "  \u2717 engines: no usable engine (checked: opencode, llama.cpp, vllm, ollama)\n"
              "      fix: vexa setup\n"}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"configuration file readable by others",
       [](DoctorHarness& h) {
         (void)h.home.file("v/config.json", "{}", 0644);
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [](const DoctorHarness& h, const std::string&) {
         // The mode of the file is what fails here: the directory itself keeps the 0700 it was
         // made with, and the fix names the file.
         return std::map<std::string, std::string>{
             {"vntrl_dir", "  \u2717 vntrl_dir: " + h.vntrl_dir +
                               "/config.json has mode 0644, want 0600\n      fix: chmod 600 " +
                               h.vntrl_dir + "/config.json\n"}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      {"little free space",
       [](DoctorHarness& h) {
         h.options.freeBytes = [](const std::string&) {
           // 100 shifted by 20 bits is 100 MiB, about 0.098 GiB, which prints as 0.1 and lies
           // below the 1 GiB minimum.
           return core::Result<std::uint64_t>(std::uint64_t{100} << 20);
         };
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [](const DoctorHarness& h, const std::string&) {
         return std::map<std::string, std::string>{
             {"vntrl_dir", "  \u2717 vntrl_dir: " + h.vntrl_dir +
                               " has 0.1 GiB free, want 1.0 GiB\n      fix: free space on the "
                               "disk that holds " +
                               h.vntrl_dir + "\n"}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
      // Tests run as one user, so the other owner is simulated: the directory is checked
      // against another uid than the one that made it.
      {"socket directory owned by another user",
       [](DoctorHarness& h) {
         h.options.socketOwner = ::geteuid() + 1;
         // Made with mode 0700 so that the owner is the only thing wrong with it. It has to exist
         // beforehand, as the check looks at the owner of what it finds.
         EXPECT_EQ(::mkdir(h.socket_dir.c_str(), 0700), 0);
         return std::pair{h.server.url(), std::string(kGoodKey)};
       },
       [](const DoctorHarness& h, const std::string&) {
         const std::string uid = std::to_string(::geteuid());
         return std::map<std::string, std::string>{
             {"socket_dir", "  \u2717 socket_dir: kernel IPC socket directory " + h.socket_dir +
                                " is owned by uid " + uid + ", not by the current user (uid " +
                                std::to_string(::geteuid() + 1) +
                                "); remove it so it can be recreated\n      fix: rm -r " +
                                h.socket_dir + " (it is made again)\n"}};
       },
       "Worker mode: not ready (1 problem)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so changes to programs, options or the server do not reach the
    // next one.
    DoctorHarness h;
    // Setup goes first because it yields the URL that the expected lines contain and may change
    // the machine they describe.
    auto [url, key] = c.setup(h);
    auto lines = h.healthyLines(url);
    for (auto& [name, text] : c.lines(h, url)) lines[name] = text;
    std::string want;
    // Walks kCheckOrder because the map itself is sorted by name. at() throws if a check has no
    // expected line, so a gap in the table cannot pass unnoticed.
    for (const char* name : kCheckOrder) want += lines.at(name);
    want += "\n" + c.summary;
    std::string out;
    EXPECT_EQ(h.run({"--server", url, "--api-key", key}, out), c.status);
    EXPECT_EQ(out, want);
  }
}

TEST(Doctor, JSONSchema) {
  DoctorHarness h;
  // A missing rg is a failure, unlike a missing engine, so this gives one problem and exit status
  // 1.
  h.programs.erase("rg");
  std::string out;
  EXPECT_EQ(h.run({"--json", "--server", h.server.url(), "--api-key", kGoodKey}, out), 1);
  ASSERT_TRUE(out.ends_with("}\n"));
  // The first newline is also the last character, so the document takes up a single line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  auto doc = core::parseJson(out);
  ASSERT_TRUE(doc.has_value()) << out;
  EXPECT_EQ((*doc)["ok"], false);
  EXPECT_EQ((*doc)["server"], h.server.url());
  EXPECT_EQ((*doc)["problems"], 1);
  const auto& checks = (*doc)["checks"];
  // Stops the test on a size mismatch, since the loop below indexes kCheckOrder by the same
  // position.
  ASSERT_EQ(checks.size(), std::size(kCheckOrder));
  for (std::size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(kCheckOrder[i]);
    std::vector<std::string> members;
    for (const auto& [k, v] : checks[i].items()) {
      members.push_back(k);
      EXPECT_TRUE(v.is_string());
    }
    // Order counts in this comparison. The members are not in alphabetical order, so it holds only
    // while the parsed document keeps them as they were written.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "status", "detail", "fix"}));
    EXPECT_EQ(checks[i]["name"], kCheckOrder[i]);
  }
  EXPECT_EQ(checks[1]["status"], "fail");
  EXPECT_EQ(checks[1]["detail"], "exec: \"rg\": executable file not found in $PATH");
  EXPECT_EQ(checks[1]["fix"], "install ripgrep (apt install ripgrep)");
  // Index 4 is vllm, down in the harness: it is reported as a warning and left out of the problem
  // count of 1.
  EXPECT_EQ(checks[4]["status"], "warn");
  EXPECT_EQ(checks[0]["status"], "ok");
}

// The probes run at the same time and share one deadline: git and rg each wait for the other
// to have started (which probes run one after the other never do), while the other programs
// and the server hang until the deadline ends them all.
TEST(Doctor, ProbesRunTogetherWithinTheBudget) {
  DoctorHarness h;
  h.options.budget = 1s;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;  // guarded by mu
  h.options.runProgram = [&](const core::Context& ctx, const std::string& program,
                             const std::vector<std::string>&) {
    if (program != "git" && program != "rg") {
      // Blocks until the shared deadline ends ctx; the cancelled result must then be reported as
      // "no answer within 1s".
      ctx.Wait();
      return core::Result<core::ProcessResult>(core::ProcessResult{.cancelled = true});
    }
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // The first arrival sees started at 1 and releases the lock while it waits; the second raises
    // it to 2, wakes the first and passes at once. The limit makes probes run in sequence fail the
    // test rather than hang it.
    const bool met = cv.wait_for(lock, 1s, [&] { return started >= 2; });
    // If the two never met, the exit code is -1 and the detail checks for git and rg below are
    // meant to catch it.
    return core::Result<core::ProcessResult>(
        core::ProcessResult{.exit_code = met ? 0 : -1, .output = program + " 1.0\n"});
  };
  SilentListener listener;
  auto checks = runDoctorChecks("http://127.0.0.1:" + std::to_string(listener.port), kGoodKey,
                                core::Context(), h.options);
  ASSERT_EQ(checks.size(), std::size(kCheckOrder));
  EXPECT_EQ(checks[0].detail, "git 1.0");
  EXPECT_EQ(checks[1].detail, "rg 1.0");
  // Each hung probe names the command it was running and the whole budget, not the time left when
  // it started.
  EXPECT_EQ(checks[2].detail, "opencode --version: no answer within 1s");
  EXPECT_EQ(checks[5].detail, "ollama list: no answer within 1s");
  EXPECT_EQ(checks[7].detail,
            "http://127.0.0.1:" + std::to_string(listener.port) + ": no answer within 1s");
}

// The real binary on this machine: the command is dispatched, its probes are real and its one
// document is all there is on standard output.
TEST(Doctor, BinaryPrintsOneDocument) {
  // An empty home keeps the user's own configuration out of the run, and both served engines are
  // pointed at the closed port, so a real one on this machine is not asked.
  testing::TempDir home;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  testing::BinaryRun run = testing::runVexa({"doctor", "--json", "--server", closed},
                                            {{"HOME", home.path()},
                                             {"XDG_CONFIG_HOME", home.path() + "/c"},
                                             {"XDG_RUNTIME_DIR", home.path()},
                                             {"VT_API_KEY", "k"},
                                             {"VT_LLAMA_CPP_BASE_URL", closed + "/v1"},
                                             {"VT_VLLM_BASE_URL", closed + "/v1"}});
  // Holds whatever is installed here, because the unreachable server alone is a failure. For the
  // same reason only the server and socket_dir results are checked beyond the names.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "");
  auto doc = core::parseJson(run.out);
  ASSERT_TRUE(doc.has_value()) << run.out;
  const auto& checks = (*doc)["checks"];
  ASSERT_EQ(checks.size(), std::size(kCheckOrder));
  for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i]["name"], kCheckOrder[i]);
  EXPECT_EQ(checks[7]["detail"], closed + ": connection refused");
  EXPECT_EQ(checks[9]["status"], "ok") << checks[9]["detail"];
}

TEST(Doctor, TellsTransportFailuresApart) {
  struct Case {
    const char* name;
    core::Error err;
    std::string_view kind;
  };
  // Error texts as the transport words them, one per kind. "Recv failure" matches none of the
  // specific kinds and shows the fallback, "network".
  const Case cases[] = {
      {"DNS", core::Error("Get \"http://x.invalid/\": Could not resolve host: x.invalid"), "DNS"},
      {"refused",
       core::Error("Get \"http://127.0.0.1:1/\": Failed to connect to 127.0.0.1 port 1 after 0 "
                   "ms: Couldn't connect to server"),
       "refused"},
      {"TLS", core::Error("Get \"https://127.0.0.1:9/\": OpenSSL SSL_connect: SSL_ERROR_SYSCALL"),
       "TLS"},
      {"time limit", core::Error("Get \"http://h/\": timed out", core::ErrorKind::Timeout),
       "timeout"},
      {"other", core::Error("Get \"http://h/\": Recv failure"), "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transportFailureKind(c.err), c.kind);
  }
  // A TLS handshake with a peer that answers plain text fails as TLS.
  DoctorHarness h;
  // Has its own thread, so the greeting goes out while the probe below is in its handshake.
  PlainTextListener plain;
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.listener.port);
  auto checks = runDoctorChecks(url, kGoodKey, core::Context(), h.options);
  // Compares only the start of the detail, as the rest is the TLS library's own wording.
  EXPECT_TRUE(checks[7].detail.starts_with(url + ": TLS failed: ")) << checks[7].detail;
}

}  // namespace
}  // namespace vexa::cli
