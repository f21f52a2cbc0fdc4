/*
 * Runs the login command and the engines' prerequisite checks against a PATH that holds only small
 * fake scripts, so the engines installed on the machine play no part. Each fake appends its name
 * and arguments to one log file before doing anything else. The login table compares exit status,
 * both output streams and that log, which pins down which steps ran and in what order. The
 * prerequisite table varies only which programs exist and compares the error message.
 */
#include "setup/engine_install.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "tests/support/console_capture.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

// A search path holding only fake programs that log their arguments.
struct FakePrograms {
  // The order of these members matters: bin is built from dir, and path from bin. Destruction runs
  // in reverse, so the PATH override ends before the directory object goes away.
  testing::TempDir dir;
  std::string bin = core::joinPath(dir.path(), "bin");
  testing::ScopedEnv path{"PATH", bin};
  FakePrograms() { (void)core::makeDirs(bin, 0755); }
  // The logging line comes before the body, so a call is recorded even when the body exits with a
  // failure. Appending keeps the calls of several fakes in the order they ran.
  void program(const std::string& name, const std::string& body) {
    testing::writeScript(core::joinPath(bin, name),
                         "echo \"" + name + " $*\" >> " + log_path() + "\n" + body);
  }
  std::string log_path() const { return core::joinPath(dir.path(), "calls.log"); }
  // No log file exists until a fake has run, so a failed read counts as an empty log, which is
  // what cases expecting no calls compare with.
  std::string log() const { return core::readFile(log_path()).value_or(""); }
};

TEST(LoginCommand, Outcomes) {
  struct Case {
    const char* name;
    std::string provider;
    std::map<std::string, std::string> programs;
    int status;
    // The expected log has one line per call, the program name followed by its arguments.
    std::string out, err, calls;
  };
  // One fake serves every call to its program, so a body that must fail at a single step looks at
  // its first argument. In "verification fails", `auth login` gets exit 0 while `--version` gets
  // exit 1, so both calls are logged but the status is 1.
  const Case cases[] = {
      {"names match exactly",
       "Opencode",
       {},
       1,
       "",
       "Unknown engine: Opencode\nAvailable engines:\n"
       "  opencode   vexa login opencode (runs `opencode auth login`)\n"
       "  llama.cpp  start your server and set VT_LLAMA_CPP_BASE_URL\n"
       "  vllm       start your server and set VT_VLLM_BASE_URL\n"
       "  ollama     vexa login ollama (starts `ollama serve`, pulls qwen3.5:4b)\n",
       ""},
      {"an engine vexa does not drive",
       "claude",
       {},
       1,
       "",
       "Unknown engine: claude\nAvailable engines:\n"
       "  opencode   vexa login opencode (runs `opencode auth login`)\n"
       "  llama.cpp  start your server and set VT_LLAMA_CPP_BASE_URL\n"
       "  vllm       start your server and set VT_VLLM_BASE_URL\n"
       "  ollama     vexa login ollama (starts `ollama serve`, pulls qwen3.5:4b)\n",
       ""},
      {"opencode logs in and verifies",
       "opencode",
       {{"opencode", "exit 0\n"}},
       0,
       "Re-authenticating opencode...\n\u2713 opencode authenticated\n",
       "",
       "opencode auth login\nopencode --version\n"},
      {"login fails",
       "opencode",
       {{"opencode", "exit 2\n"}},
       1,
       "Re-authenticating opencode...\n",
       "Auth failed: exit status 2\n",
       "opencode auth login\n"},
      {"verification fails",
       "opencode",
       {{"opencode", "[ \"$1\" = --version ] && exit 1\nexit 0\n"}},
       1,
       "Re-authenticating opencode...\n",
       "Verification failed: exit status 1\n",
       "opencode auth login\nopencode --version\n"},
      {"opencode not installed",
       "opencode",
       {},
       1,
       "",
       "opencode is not installed: install it from the setup page (vexa setup)\n",
       ""},
      {"llama.cpp is configured, not signed in",
       "llama.cpp",
       {},
       0,
       "llama.cpp has no sign-in: start your server and set VT_LLAMA_CPP_BASE_URL to its "
       "address\n",
       "",
       ""},
      {"vllm is configured, not signed in",
       "vllm",
       {},
       0,
       "vllm has no sign-in: start your server and set VT_VLLM_BASE_URL to its address\n",
       "",
       ""},
      {"ollama with a running server pulls the default model",
       "ollama",
       {{"ollama", "exit 0\n"}},
       0,
       "Re-authenticating ollama...\n\u2713 ollama authenticated\n",
       "",
       "ollama list\nollama pull qwen3.5:4b\nollama list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and log for each case keep calls from one case out of the next.
    FakePrograms fake;
    for (const auto& [name, body] : c.programs) fake.program(name, body);
    testing::ConsoleCapture console;
    EXPECT_EQ(runLoginCommand(c.provider), c.status);
    EXPECT_EQ(console.out(), c.out);
    EXPECT_EQ(console.err(), c.err);
    EXPECT_EQ(fake.log(), c.calls);
  }
}

TEST(SetupProviders, Prerequisites) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string provider;
    std::string error;  // empty: met
  };
  const Case cases[] = {
      {"no node", {"npm"}, "opencode", "Node.js required. Install from https://nodejs.org"},
      {"no npm", {"node"}, "opencode", "npm required. Install from https://nodejs.org"},
      {"node and npm", {"node", "npm"}, "opencode", ""},
      {"no curl", {}, "ollama", "curl is required to install ollama — please install curl first"},
      {"curl", {"curl"}, "ollama", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    // An empty body is enough here, since these cases depend on which programs are found.
    for (const auto& p : c.programs) fake.program(p, "");
    for (const auto& p : newSetupProviders()) {
      if (p.Name != c.provider) continue;
      auto ok = p.CheckPrereqs();
      // An empty expected error stands for success, so the two flags must agree before the message
      // is compared.
      EXPECT_EQ(ok.has_value(), c.error.empty());
      if (!ok) {
        EXPECT_EQ(ok.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::setup
